#include "converter/core/config.h"

#include <semaphore>
#include <sodium.h>
#include <stdexcept>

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

}  // namespace

TRemoteAccount::TRemoteAccount(std::string user, std::string passwordHash)
    : FUser(std::move(user)), FPasswordHash(std::move(passwordHash)) {}

bool TRemoteAccount::Check(const std::string& user, const std::string& password) const {
  if (!IsSet() || user != FUser) return false;
  InitSodium();
  Verifications().acquire();
  int rc = crypto_pwhash_str_verify(FPasswordHash.c_str(), password.data(), password.size());
  Verifications().release();
  return rc == 0;
}

std::string HashPassword(const std::string& password) {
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
  platform::TIniFile ini(FFileName);
  FRootList = ini.ReadString("VIRTUAL_PATH_1", "Paths", "");
  FRemoteAccount = TRemoteAccount(ini.ReadString("REMOTE", "User", ""), ini.ReadString("REMOTE", "PasswordHash", ""));
}

}  // namespace converter
