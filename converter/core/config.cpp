#include "converter/core/config.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <sodium.h>
#include <stdexcept>

#include "platform/file.h"
#include "platform/ini.h"
#include "platform/process.h"

namespace converter {
namespace {

void InitSodium() {
  if (sodium_init() < 0) throw std::runtime_error("The password library cannot start !");
}

std::counting_semaphore<2>& Verifications() {
  static std::counting_semaphore<2> slots(2);
  return slots;
}

// A hash of a random password that nobody knows, made with the limits `karbex passwd`
// uses: what an unknown user name is checked against.
constexpr const char* kDummyHash =
    "$argon2id$v=19$m=65536,t=2,p=1$d8P33OakXOUv2TeaDwhAfg$yCeFs77eXqYV3NysmHbRrLfHBbnGSvwK4PQLd7i0b10";

// "$argon2id$v=19$m=65536,t=2,p=1$": the part of a hash string that sets its cost.
std::string CostPrefix(const std::string& hash) {
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    at = hash.find('$', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  return hash.substr(0, at);
}

// The memory (bytes) a hash string's check takes: its m= in KiB; 0 when it names none.
std::size_t CheckMemory(const std::string& hash) {
  unsigned long long memKiB = 0;
  std::size_t at = hash.find("$m=");
  if (at == std::string::npos || std::sscanf(hash.c_str() + at, "$m=%llu", &memKiB) != 1) return 0;
  return static_cast<std::size_t>(memKiB) * 1024;
}

// True on a match, false on a mismatch. The library answers a check that could not get
// its memory like a mismatch; so after a refusal a block of that size is tried once, and
// when there is none the check raises instead of passing for a wrong password.
bool Verify(const std::string& hash, const std::string& password) {
  Verifications().acquire();
  int rc = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size());
  bool checked = true;
  if (rc != 0) {
    if (std::size_t need = CheckMemory(hash)) {
      void* volatile block = std::malloc(need);  // volatile: the probe must really happen
      checked = block != nullptr;
      std::free(block);
    }
  }
  Verifications().release();
  if (!checked) throw std::runtime_error("Not enough memory to check the password !");
  return rc == 0;
}

// Equal names, in a time that does not depend on where they differ.
bool SameName(const std::string& a, const std::string& b) {
  unsigned char da[crypto_generichash_BYTES];
  unsigned char db[crypto_generichash_BYTES];
  crypto_generichash(da, sizeof da, reinterpret_cast<const unsigned char*>(a.data()), a.size(), nullptr, 0);
  crypto_generichash(db, sizeof db, reinterpret_cast<const unsigned char*>(b.data()), b.size(), nullptr, 0);
  return sodium_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

struct TRemoteAccount::TDummy {
  std::once_flag Made;
  std::string Hash;
};

TRemoteAccount::TRemoteAccount(std::string user, std::string passwordHash)
    : FUser(std::move(user)), FPasswordHash(std::move(passwordHash)), FDummy(std::make_shared<TDummy>()) {}

const std::string& TRemoteAccount::DummyHash() const {
  static const std::string fixed = kDummyHash;
  if (!FDummy) return fixed;
  std::string prefix = CostPrefix(FPasswordHash);
  if (prefix.empty() || prefix == CostPrefix(fixed)) return fixed;
  // The account's hash was made with other limits: a dummy with the same ones, once.
  std::call_once(FDummy->Made, [&] {
    unsigned long long ops = 0;
    unsigned long long memKiB = 0;
    bool argon2i = prefix.rfind("$argon2i$", 0) == 0;
    std::size_t limits = prefix.find("$m=");
    if (limits == std::string::npos || std::sscanf(prefix.c_str() + limits, "$m=%llu,t=%llu", &memKiB, &ops) != 2) {
      FDummy->Hash = fixed;
      return;
    }
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    char out[crypto_pwhash_STRBYTES];
    int rc = crypto_pwhash_str_alg(out, reinterpret_cast<const char*>(secret), sizeof secret, ops,
                                   static_cast<std::size_t>(memKiB) * 1024,
                                   argon2i ? crypto_pwhash_ALG_ARGON2I13 : crypto_pwhash_ALG_ARGON2ID13);
    FDummy->Hash = rc == 0 ? std::string(out) : fixed;
  });
  return FDummy->Hash;
}

bool TRemoteAccount::Check(const std::string& user, const std::string& password) const {
  InitSodium();
  const bool known = IsSet() && SameName(user, FUser);
  const std::string& hash = known ? FPasswordHash : DummyHash();
  if (FVerifyObserver) FVerifyObserver(hash);
  const bool matches = Verify(hash, password);
  return known && matches && !password.empty();
}

std::string HashPassword(const std::string& password) {
  if (password.empty()) throw std::invalid_argument("An empty password is refused !");
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("Not enough memory to hash the password !");
  }
  std::string hash(out);
  sodium_memzero(out, sizeof out);
  return hash;
}

std::string TConverterConfig::PathForExecutable(const std::string& executablePath) {
  // The directory keeps its final separator here, so the root stays "/".
  auto slash = executablePath.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string("./") : executablePath.substr(0, slash + 1);
  return dir + "../etc/Corvix.Ini";
}

std::string TConverterConfig::DefaultPath() { return PathForExecutable(platform::ExecutablePath()); }

TConverterConfig::TConverterConfig(std::string fileName) : FFileName(std::move(fileName)) {
  // The reader gives the defaults for a file it cannot read; an open first tells a
  // missing file from one that is there and refused.
  platform::TFile probe;
  const int err = platform::TFile::Open(FFileName, platform::TAccess::Read, platform::TShare::ReadWrite,
                                        platform::TDisposition::OpenExisting, probe);
  probe = platform::TFile();
  if (err == platform::kErrFileNotFound || err == platform::kErrPathNotFound) {
    FState = TConfigState::Missing;
    return;
  }
  if (err != platform::kErrNone) {
    FState = TConfigState::Unreadable;
    if (platform::DirectoryExists(FFileName)) {
      FReadError = "it is a folder";
    } else {
      FReadError = platform::SystemErrorMessage(err);
      if (FReadError.empty()) FReadError = "error " + std::to_string(err);
    }
    return;
  }
  platform::TIniFile ini(FFileName);
  FRootList = ini.ReadString("VIRTUAL_PATH_1", "Paths", "");
  FRemoteAccount = TRemoteAccount(ini.ReadString("REMOTE", "User", ""), ini.ReadString("REMOTE", "PasswordHash", ""));
}

std::string TConverterConfig::StateText() const {
  switch (FState) {
    case TConfigState::Read:
      return {};
    case TConfigState::Missing:
      return "missing";
    case TConfigState::Unreadable:
      return "cannot be read: " + FReadError;
  }
  return {};
}

}  // namespace converter
