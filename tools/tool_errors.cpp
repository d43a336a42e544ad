// Errors of the data-file commands, with the file and the reason around the container's message.
#include "tools/tool_errors.h"

#include <iostream>

#include "container/uKarbexFS.h"
#include "platform/file.h"

namespace tools {
namespace {

// Why path cannot be opened, in words, as far as the system tells; empty when it can be
// opened now (the failure was of another kind, or has passed).
std::string OpenReason(const std::string& path) {
  platform::TFile probe;
  int code = platform::TFile::Open(path, platform::TAccess::Read, platform::TShare::ReadWrite,
                                   platform::TDisposition::OpenExisting, probe);
  if (code == platform::kErrNone)
    code = platform::TFile::Open(path, platform::TAccess::ReadWrite, platform::TShare::ReadWrite,
                                 platform::TDisposition::OpenExisting, probe);
  switch (code) {
    case platform::kErrNone:
      return "";
    case platform::kErrFileNotFound:
      return "no such file";
    case platform::kErrPathNotFound:
      return "no such folder";
    case platform::kErrAccessDenied:
      return "permission denied, or not a regular file";
    case platform::kErrSharingViolation:
      return "in use by another program";
    case platform::kErrTooManyOpenFiles:
      return "too many open files";
    case platform::kErrDiskFull:
      return "the disk is full";
    default:
      return "error " + std::to_string(code);
  }
}

}  // namespace

std::string Explain(const std::string& dataFile, const std::string& message) {
  static const std::string kCannotOpen = container::CannotOpenMessage("");
  if (message.rfind(kCannotOpen, 0) == 0) {
    const std::string reason = OpenReason(message.substr(kCannotOpen.size()));
    return reason.empty() ? message : message + ": " + reason;
  }
  if (dataFile.empty() || message.find(dataFile) != std::string::npos) return message;
  return dataFile + ": " + message;
}

void Fail(const std::string& message, int exitCode) {
  std::cerr << "karbex: " << message << "\n";
  throw CLI::RuntimeError(exitCode);
}

void FailUsage(const std::string& command, const std::string& message) {
  std::cerr << "karbex " << command << ": " << message << "; try 'karbex " << command << " --help'\n";
  throw CLI::RuntimeError(kExitUsage);
}

}  // namespace tools
