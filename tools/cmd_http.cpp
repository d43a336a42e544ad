// karbex http: the site's reading face, an HTTP/1.1 server over the roots of Corvix.Ini.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "converter/core/config.h"
#include "converter/core/import_runner.h"
#include "http/server.h"
#include "platform/display_path.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "tools/command.h"

namespace tools {
namespace {

std::string HostPort(const std::string& address, unsigned port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Only declares the command and its options. Nothing is opened or bound until the callback runs,
// which happens inside the parse, after the options' values have been checked and stored.
void AddHttp(CLI::App& app) {
  // The stop request's name goes into both the description and the footer, so the help text names
  // it the same way in each.
  const platform::TRequestNames requests = platform::StopAndReloadNames();
  auto* cmd = app.add_subcommand(
      "http", std::string("Serve the site's documents over HTTP/1.1 (read only); ") + requests.Stop + " ends it");
  struct TOptions {
    std::string Config;
    std::string Bind = "127.0.0.1";
    int Port = 8077;
    std::string Charset;
    unsigned Threads = 0;
  };
  // The options keep references to these fields and the callback reads them long after this
  // function has returned. The callback's copy of the pointer keeps them alive for as long as the
  // command exists; a plain local would leave both dangling.
  auto o = std::make_shared<TOptions>();
  cmd->add_option("--bind", o->Bind, "Numeric IPv4 or IPv6 address to listen on")
      ->type_name("ADDR")
      ->capture_default_str();
  // The range check is what makes the narrowing to 16 bits in the callback lossless.
  cmd->add_option("--port", o->Port, "TCP port to listen on (0: any free one, named in the first line)")
      ->check(CLI::Range(0, 65535))
      ->type_name("PORT")
      ->capture_default_str();
  cmd->add_option("--config", o->Config, "Configuration file (default: <program dir>/../etc/Corvix.Ini)")
      ->type_name("FILE");
  cmd->add_option("--charset", o->Charset,
                  "Documents are \"text/html; charset=NAME\" (default: \"text/html\" alone, their own meta\n"
                  "tag decides)")
      ->type_name("NAME")
      ->check([](const std::string& name) {
        // The name ends up in the Content-Type value, so blanks, quotes, semicolons and line
        // breaks must not pass. CLI11 takes a returned text as the error message and an empty one
        // as acceptance.
        for (char c : name) {
          const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_' || c == '.' || c == ':' || c == '+';
          if (!token) return std::string("a charset name has letters, digits and - _ . : + only");
        }
        // The loop never runs for an empty name, so `--charset ""` needs this test of its own.
        // Leaving the option out altogether is fine: the check is not run then, and Charset stays
        // empty.
        return name.empty() ? std::string("a charset name is not empty") : std::string();
      });
  cmd->add_option("--threads", o->Threads, "Threads serving connections (0: one per core)")
      ->check(CLI::Range(0u, 256u))
      ->type_name("N")
      ->capture_default_str();
  cmd->footer(std::string("What it answers (GET and HEAD; any other method gets 405):\n"
                          "  /OTHER/10000001.htm, /ltd/20000001.htm\n"
                          "        a document: the loose file when the folder still holds it (the newer copy,\n"
                          "        waiting for the import), else the copy stored in the data file of its\n"
                          "        number's range; with several roots, the first root that holds it\n"
                          "  /2/OTHER/10000001.htm\n"
                          "        the same in root 2 only (roots count from 1, in Corvix.Ini's order)\n"
                          "  /       a status page of the roots, folders and data files (HTML)\n"
                          "  /metrics  the same figures and the requests answered, for Prometheus\n"
                          "Anything else is 404 (or 400): no request names a data file, Corvix.Ini or any\n"
                          "other file. Documents carry an ETag (a hash of their bytes), Last-Modified (the\n"
                          "loose file's or the data file's time) and Content-Length; If-None-Match and\n"
                          "If-Modified-Since give 304, one byte range gives 206 (416 when it lies past the\n"
                          "end; several ranges get the whole document); connections are kept alive.\n"
                          "A document is read under the data file's content lock, taken for that read alone:\n"
                          "never half a store, and an import waits for one read at most.\n\n"
                          "At start one line on stdout: \"listening on http://ADDR:PORT/; configuration FILE\n"
                          "(N roots)\". An address and port that cannot be bound: \"karbex http: cannot listen\n"
                          "on ADDR:PORT: reason\", exit 1. ") +
              requests.Stop + ": stop, exit 0.");
  // Failures leave by CLI::RuntimeError, whose code becomes the tool's exit code; a plain return
  // after the server has stopped means exit 0.
  cmd->callback([o] {
    // Before any thread starts, so that only the wait below takes these signals.
    platform::BlockStopSignals();
    // Every keep-alive connection holds a descriptor.
    platform::RaiseOpenFileLimitToMaximum();
    // An empty Config means that the option was not given.
    const std::string path = o->Config.empty() ? converter::TConverterConfig::DefaultPath() : o->Config;
    if (!platform::FileExists(path)) {
      std::cerr << "karbex http: no configuration file " << platform::DisplayPath(path) << std::endl;
      throw CLI::RuntimeError(1);
    }
    converter::TConverterConfig settings(path);
    http::TServerOptions options;
    options.Bind = o->Bind;
    options.Port = static_cast<std::uint16_t>(o->Port);
    options.Charset = o->Charset;
    options.Threads = o->Threads;
    options.Roots = converter::SplitRootList(settings.RootList());
    // No roots is a warning and not a failure: the server still starts, and the exit code is
    // unaffected.
    if (options.Roots.empty())
      std::cerr << "karbex http: no roots ([VIRTUAL_PATH_1] Paths) in " << platform::DisplayPath(path)
                << ": every document is 404" << std::endl;
    // Counted before the options are moved into the server; afterwards Roots is in a moved-from
    // state and its size says nothing about the configuration.
    const std::size_t roots = options.Roots.size();
    http::THttpServer server(std::move(options));
    // Only a failure to listen is reported here. Any other standard exception passes on to
    // RunTool's general handler, which prints it and also exits with 1.
    try {
      server.Start();
    } catch (const http::EListenError& e) {
      std::cerr << "karbex http: " << e.what() << std::endl;
      throw CLI::RuntimeError(1);
    }
    // Address and port are asked of the server and not taken from the options, since with `--port
    // 0` the real port is known only after Start. The endl flushes, so a program reading this line
    // through a pipe gets it while the process goes on to wait.
    std::cout << "listening on http://" << HostPort(server.Address(), server.Port()) << "/; configuration "
              << platform::DisplayPath(path) << " (" << roots << " roots)" << std::endl;
    // Holds this thread here until a stop is requested; without it the callback would go straight
    // on to Stop.
    platform::WaitForStopSignal();
    server.Stop();
  });
}

// The constructor runs before main and puts AddHttp on the list that RunTool walks. That list is a
// function's static, made on first use, so the order in which source files are initialised does
// not matter.
const TCommandGroup kHttpCommands(AddHttp);

}  // namespace
}  // namespace tools
