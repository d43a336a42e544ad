#include "converter/win32/single_instance.h"

#include "converter/win32/wide_text.h"

namespace converter::win32 {

std::wstring TSingleInstance::DefaultName() {
  wchar_t user[257] = {};
  DWORD size = 257;
  std::wstring name = L"Local\\Karbex.karbexconv";
  if (GetUserNameW(user, &size)) {
    name += L'.';
    // A backslash would name a namespace.
    for (const wchar_t* c = user; *c; ++c) name += *c == L'\\' ? L'_' : *c;
  }
  return name;
}

TSingleInstance::TSingleInstance(const std::wstring& name) {
  FMutex = CreateMutexW(nullptr, FALSE, name.c_str());
  // Made by another process already; a mutex that cannot be made at all (not
  // ours to open) is taken to be another converter's too.
  if (FMutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) FFirst = false;
}

TSingleInstance::~TSingleInstance() {
  if (FMutex) CloseHandle(FMutex);
}

bool AskQuitSecondInstance() {
  const std::wstring caption = GbkToWide("Karbex\xD7\xAA\xB5\xB5\xC6\xF7");  // Karbex转档器
  const std::wstring text = caption +
                            L" is running already: look for its icon in the tray.\n\n"
                            L"A second converter would find the command port taken. Quit this one?";
  // Yes: quit, the default; No: start anyway.
  const int answer = MessageBoxW(nullptr, text.c_str(), caption.c_str(),
                                 MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON1 | MB_SETFOREGROUND);
  return answer != IDNO;
}

}  // namespace converter::win32
