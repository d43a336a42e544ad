// A stand-in program for the launch tests (and for the starter's installer and guardian
// in dbprep's end-to-end test): it appends one line to the record file named by
// $KARBEX_LAUNCH_RECORD, or to launched.txt beside itself when that is unset:
//   <own file name>|<current directory>|[arg1][arg2]...
// then sleeps and exits as its arguments ask: "sleep=<ms>" sleeps (as does a number of ms
// in $KARBEX_LAUNCH_SLEEP_MS, for programs started with fixed arguments), "exit=<n>"
// gives exit code n (0 otherwise). After a sleep it appends a second line,
//   <own file name>|ended|[arg1]...
// Arguments are recorded exactly as the program received them.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Launches may overlap: append with one write, retrying while another holds the file.
void Append(const std::string& record, const std::string& line) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    HANDLE file =
        ::CreateFileA(record.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      ::CloseHandle(file);
      break;
    }
    ::Sleep(10);
  }
}

}  // namespace

int main(int argc, char** argv) {
  char module[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, module, sizeof module);
  std::string self = module;
  const std::string name = self.substr(self.find_last_of('\\') + 1);
  char cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryA(sizeof cwd, cwd);
  std::string line = name + "|" + cwd + "|";
  int exitCode = 0;
  DWORD sleepMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    line += "[" + arg + "]";
    if (arg.rfind("exit=", 0) == 0) exitCode = std::atoi(arg.c_str() + 5);
    if (arg.rfind("sleep=", 0) == 0) sleepMs = static_cast<DWORD>(std::atol(arg.c_str() + 6));
  }
  line += "\n";
  if (const char* sleepEnv = std::getenv("KARBEX_LAUNCH_SLEEP_MS"); sleepEnv && *sleepEnv)
    sleepMs = static_cast<DWORD>(std::atol(sleepEnv));
  const char* env = std::getenv("KARBEX_LAUNCH_RECORD");
  const std::string record =
      env && *env ? std::string(env) : self.substr(0, self.find_last_of('\\') + 1) + "launched.txt";
  Append(record, line);
  if (sleepMs) {
    ::Sleep(sleepMs);
    Append(record, name + "|ended|" + line.substr(line.find('|', name.size() + 1) + 1));
  }
  return exitCode;
}
