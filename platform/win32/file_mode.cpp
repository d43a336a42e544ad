// Windows backend of platform/file_mode.h. Windows has no group and others bits: a file
// is writable by others when its access list lets a group that stands for every user
// (Everyone, Users, Authenticated Users) write it. A file with no access list at all is
// open to everyone.
#include "platform/file_mode.h"

#include <windows.h>

#include <aclapi.h>

#include "platform/win32/wide_path.h"

namespace platform {

namespace {

bool IsEveryoneLike(PSID sid) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  struct TKnown {
    SID_IDENTIFIER_AUTHORITY* Authority;
    BYTE Count;
    DWORD Sub0, Sub1;
  };
  const TKnown known[] = {
      {&world, 1, SECURITY_WORLD_RID, 0},
      {&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0},
      {&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS},
  };
  for (const auto& k : known) {
    PSID candidate = nullptr;
    if (!::AllocateAndInitializeSid(k.Authority, k.Count, k.Sub0, k.Sub1, 0, 0, 0, 0, 0, 0, &candidate)) continue;
    const bool same = ::EqualSid(sid, candidate) != FALSE;
    ::FreeSid(candidate);
    if (same) return true;
  }
  return false;
}

}  // namespace

bool WritableByGroupOrOthers(const std::string& path) {
  const std::wstring wide = win32::LongPath(path);
  if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS)
    return false;
  bool writable = dacl == nullptr;
  constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; dacl != nullptr && !writable && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWriteRights) != 0 && IsEveryoneLike(reinterpret_cast<PSID>(&allowed->SidStart)))
      writable = true;
  }
  ::LocalFree(descriptor);
  return writable;
}

}  // namespace platform
