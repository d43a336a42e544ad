// POSIX backend of platform/file_view.h: a shared read-only mapping of the descriptor.
// mmap and munmap are memory calls, not file-system calls, so they do not go through Sys.
#include "platform/file_view.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace platform {

// The SIGBUS handler behind TViewFaultGuard: installed once, before the first view is
// mapped, in front of whatever handled SIGBUS before (a sanitizer's, or the default).
struct TViewFaultHandler {
  static inline thread_local TViewFaultGuard* Armed = nullptr;
  static inline struct sigaction Previous {};
  static inline std::uintptr_t PageMask = 0;

  static bool Install() noexcept {
    PageMask = ~(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
    struct sigaction action {};
    action.sa_sigaction = &OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &Previous) == 0;
  }

  // Async-signal-safe: reads the thread's guard, maps a page, sets a flag.
  static void OnFault(int signal, siginfo_t* info, void* context) {
    TViewFaultGuard* armed = Armed;
    const char* at = static_cast<const char*>(info->si_addr);
    if (armed != nullptr && at >= armed->FBegin && at < armed->FEnd) {
      // A zero page in place of the one that left the file; the copy then goes on.
      void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) & PageMask);
      if (::mmap(page, ~PageMask + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        armed->FFaulted = 1;
        return;
      }
    }
    if ((Previous.sa_flags & SA_SIGINFO) != 0 && Previous.sa_sigaction != nullptr) {
      Previous.sa_sigaction(signal, info, context);
      return;
    }
    if ((Previous.sa_flags & SA_SIGINFO) == 0 && Previous.sa_handler != SIG_DFL && Previous.sa_handler != SIG_IGN) {
      Previous.sa_handler(signal);
      return;
    }
    // Not a view's fault: back to the default, and the faulting access, done again, ends
    // the process as it would have.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
  }
};

TViewFaultGuard::TViewFaultGuard(const TFileView& view) noexcept
    : FBegin(view.Data()), FEnd(view.Data() + view.Length()) {
  TViewFaultHandler::Armed = this;
}

TViewFaultGuard::~TViewFaultGuard() { TViewFaultHandler::Armed = nullptr; }

bool TFileView::Map(const TFile& file, std::uint64_t length) noexcept {
  Unmap();
  // No view without the handler that keeps a shrunk file's fault from ending the process.
  static const bool guarded = TViewFaultHandler::Install();
  if (!guarded || !file.IsOpen() || length == 0 || length > std::numeric_limits<std::size_t>::max()) return false;
  void* data = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, file.FHandle, 0);
  if (data == MAP_FAILED) return false;
  FData = data;
  FLength = length;
  return true;
}

void TFileView::Unmap() noexcept {
  if (FData != nullptr) ::munmap(FData, static_cast<std::size_t>(FLength));
  FData = nullptr;
  FLength = 0;
}

}  // namespace platform
