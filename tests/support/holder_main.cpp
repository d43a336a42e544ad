// A separate process that takes a file, content or folder lock and keeps it, for the
// tests that check locks and sharing between processes (the same on every platform: no
// fork, which Windows lacks).
//
//   karbex_test_holder open PATH read|readwrite none|read|readwrite
//   karbex_test_holder content-lock PATH
//   karbex_test_holder folder-lock DIR
//   ... [--die]
//
// It writes one line with the result (the kErr* number of the open or lock) to its
// standard output, then keeps what it took until its standard input ends or gives a
// line, and exits without releasing anything itself. With --die it exits at once after
// the report, holding everything: the system must then release it.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/file.h"
#include "platform/folder_lock.h"

namespace {

platform::TAccess AccessOf(const std::string& s) {
  return s == "readwrite" ? platform::TAccess::ReadWrite : platform::TAccess::Read;
}
platform::TShare ShareOf(const std::string& s) {
  return s == "none" ? platform::TShare::None : s == "read" ? platform::TShare::Read : platform::TShare::ReadWrite;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s open|content-lock|folder-lock PATH [ACCESS SHARE] [--die]\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  const std::string path = argv[2];
  const bool die = std::strcmp(argv[argc - 1], "--die") == 0;
  // Held until the process ends; never closed by us.
  static platform::TFile file;
  static platform::TFolderLock folder;
  int result = platform::kErrGeneric;
  if (command == "open" && argc >= 5) {
    result =
        platform::TFile::Open(path, AccessOf(argv[3]), ShareOf(argv[4]), platform::TDisposition::OpenExisting, file);
  } else if (command == "content-lock") {
    result = platform::TFile::Open(path, platform::TAccess::ReadWrite, platform::TShare::ReadWrite,
                                   platform::TDisposition::OpenExisting, file);
    if (result == platform::kErrNone) result = file.LockContent(true);
  } else if (command == "folder-lock") {
    result = folder.TryLock(path);
  } else {
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
  }
  std::cout << result << std::endl;
  if (!die) {
    std::string line;
    std::getline(std::cin, line);
  }
  // Quick exit: no destructor runs, so nothing is released by us.
  std::fflush(stdout);
  std::_Exit(0);
}
