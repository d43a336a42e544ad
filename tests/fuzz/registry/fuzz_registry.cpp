// The registry store's file format over any bytes: whatever tree the reader takes from
// them, the text the store writes for that tree must read back as the same tree, that
// is, write the same text again.
#include "fuzz_check.h"
#include "platform/registry.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string written;
  std::string problem;
  if (!platform::NormalizeRegistryText(text, written, problem)) return 0;  // refused whole
  std::string again;
  FUZZ_CHECK(platform::NormalizeRegistryText(written, again, problem), "what the store writes can be read");
  FUZZ_CHECK(again == written, "what the store writes reads back as the same tree");
  return 0;
}
