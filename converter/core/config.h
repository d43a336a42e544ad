#pragma once
// The converter's settings, from Corvix.Ini: the root list ([VIRTUAL_PATH_1] Paths) and
// the remote account ([REMOTE] User and PasswordHash, an argon2id hash string). Read
// once when the object is made; nothing is ever written back. A missing or unreadable
// file, or a missing key, gives an empty root list and no account; State says which, so
// that a front end can tell an unreadable file from an empty site.
//
// Thread safety: a TConverterConfig and a TRemoteAccount are immutable after
// construction; Check may run on many threads at once.

#include <functional>
#include <memory>
#include <string>

namespace converter {

// The account a remote client logs in with. The password itself is never kept: only
// its hash, checked with a constant-time verification.
class TRemoteAccount {
public:
  TRemoteAccount() = default;  // no account: every login is refused
  TRemoteAccount(std::string user, std::string passwordHash);

  // An account needs both a user name and a hash.
  bool IsSet() const noexcept { return !FUser.empty() && !FPasswordHash.empty(); }
  const std::string& User() const noexcept { return FUser; }

  // True when user equals the account's name and password matches its hash; an empty
  // password never matches. Every refusal costs the same as a wrong password: an unknown
  // name (or no account) is checked against a dummy hash of the same cost, and names are
  // compared in constant time. Raises std::runtime_error when the check cannot run for
  // lack of memory. At most two verifications run at once in the whole
  // program (each takes tens of MB), so a burst of logins waits instead of exhausting
  // memory.
  bool Check(const std::string& user, const std::string& password) const;

  // Called with the hash string before each verification Check runs; for tests that
  // make sure every refusal pays for one of the same cost.
  using TVerifyObserver = std::function<void(const std::string& hash)>;
  void SetVerifyObserver(TVerifyObserver observer) { FVerifyObserver = std::move(observer); }

private:
  struct TDummy;
  const std::string& DummyHash() const;

  std::string FUser;
  std::string FPasswordHash;
  std::shared_ptr<TDummy> FDummy;  // a dummy of the same cost, made when first needed
  TVerifyObserver FVerifyObserver;
};

// The hash string for a password (argon2id, the library's interactive limits). Raises
// std::invalid_argument for an empty password, std::runtime_error when the system lacks
// the memory for it.
std::string HashPassword(const std::string& password);

// How the file was found when it was read.
enum class TConfigState {
  Read,        // read (it may still lack the keys)
  Missing,     // no such file (or folder on its way)
  Unreadable,  // there, but it cannot be read: ReadError says why
};

class TConverterConfig {
public:
  // <directory of executablePath>/../etc/Corvix.Ini
  static std::string PathForExecutable(const std::string& executablePath);
  // The same for the running program.
  static std::string DefaultPath();

  explicit TConverterConfig(std::string fileName);

  const std::string& FileName() const noexcept { return FFileName; }
  // The root list exactly as read (at most 2047 characters).
  const std::string& RootList() const noexcept { return FRootList; }
  const TRemoteAccount& RemoteAccount() const noexcept { return FRemoteAccount; }
  TConfigState State() const noexcept { return FState; }
  // Why the file cannot be read, in the system's words ("" unless Unreadable).
  const std::string& ReadError() const noexcept { return FReadError; }
  // What the front ends say of the file after its path: "missing", "cannot be read:
  // <reason>", or "" when it was read.
  std::string StateText() const;

private:
  std::string FFileName;
  TConfigState FState = TConfigState::Read;
  std::string FReadError;
  std::string FRootList;
  TRemoteAccount FRemoteAccount;
};

}  // namespace converter
