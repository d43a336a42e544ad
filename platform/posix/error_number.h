#pragma once
// errno to the layer's error numbers (platform/error.h): the POSIX backend's one mapping.

#include <string>

namespace platform::posix {

// The kErr* number for an errno value; kErrGeneric for one without a counterpart.
// ENOENT gives kErrFileNotFound: a caller that can tell a missing folder from a missing
// file says kErrPathNotFound itself.
int ErrorNumber(int err);

// "what: " + strerror(err).
std::string ErrnoText(const std::string& what, int err);

}  // namespace platform::posix
