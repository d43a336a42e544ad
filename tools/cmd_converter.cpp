// karbex serve, import, trigger and passwd: the converter without a desktop, and its
// remote client. The same core and the same Corvix.Ini as the window.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "converter/core/config.h"
#include "converter/core/import_runner.h"
#include "converter/core/log_line.h"
#include "platform/terminal.h"
#include "platform/text_codec.h"
#include "tools/command.h"

namespace tools {
namespace {

// Log lines on stdout in the window's format, decoded for the terminal, one per line and
// flushed; with showProgress, the window's 20-part bar drawn on stderr.
class TConsoleReporter : public converter::TRunReporter {
public:
  explicit TConsoleReporter(bool showProgress) : FShowProgress(showProgress) {}

  void Log(const std::string& text) override {
    std::lock_guard lock(FMutex);
    ClearBar();
    std::string line = platform::GbkToUtf8(converter::FormatLogLine(text)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    DrawBar();
  }
  void Step() override {
    std::lock_guard lock(FMutex);
    if (FCount == 20) FCount = 0;
    ++FCount;
    FBarShown = FShowProgress;
    DrawBar();
  }
  void ResetProgress() override {
    std::lock_guard lock(FMutex);
    ClearBar();
    FCount = 0;
    FBarShown = false;
  }

private:
  void DrawBar() {
    if (!FBarShown) return;
    std::string bar = "\r[" + std::string(FCount, '#') + std::string(20 - FCount, ' ') + "] " +
                      std::to_string(FCount * 5) + "%";
    std::fwrite(bar.data(), 1, bar.size(), stderr);
    std::fflush(stderr);
  }
  void ClearBar() {
    if (!FBarShown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }

  std::mutex FMutex;
  const bool FShowProgress;
  bool FBarShown = false;
  int FCount = 0;
};

[[noreturn]] void Fail(const std::string& message, int code = 1) {
  std::cerr << message << std::endl;
  throw CLI::RuntimeError(code);
}

std::string ConfigPath(const std::string& option) {
  return option.empty() ? converter::TConverterConfig::DefaultPath() : option;
}

void AddImport(CLI::App& app) {
  auto* cmd = app.add_subcommand("import", "Run one import over the roots in Corvix.Ini; exit 1 when any "
                                           "document failed");
  auto config = std::make_shared<std::string>();
  cmd->add_option("--config", *config, "Configuration file (default: <program dir>/../etc/Corvix.Ini)");
  cmd->callback([config] {
    converter::TConverterConfig settings(ConfigPath(*config));
    converter::TImportRunner runner(settings.RootList());
    TConsoleReporter reporter(platform::IsTerminal(platform::TStdStream::Err));
    converter::TRunStats stats;
    runner.RunImport(reporter, stats);
    if (stats.Failed > 0) throw CLI::RuntimeError(1);
  });
}

void AddPasswd(CLI::App& app) {
  auto* cmd = app.add_subcommand("passwd", "Read a password (one line, blanks included) and print the "
                                           "PasswordHash line for the [REMOTE] section of Corvix.Ini");
  cmd->callback([] {
    const bool tty = platform::IsTerminal(platform::TStdStream::In);
    if (tty) std::cerr << "Password: " << std::flush;
    std::string password;
    if (!platform::ReadLineNoEcho(password)) Fail("karbex passwd: no password given");
    std::string hash;
    try {
      hash = converter::HashPassword(password);
    } catch (const std::exception& e) {
      Fail(std::string("karbex passwd: ") + e.what());
    }
    std::fill(password.begin(), password.end(), '\0');
    std::cout << "PasswordHash = " << hash << std::endl;
  });
}

void AddConverterCommands(CLI::App& app) {
  AddImport(app);
  AddPasswd(app);
}

TCommandGroup group(AddConverterCommands);

}  // namespace
}  // namespace tools
