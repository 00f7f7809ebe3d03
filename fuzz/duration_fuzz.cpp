// The duration grammar: whatever parses must print and parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto d = kesti::base::ParseDuration(text);
  if (!d) return 0;
  auto again = kesti::base::ParseDuration(kesti::base::FormatDuration(*d));
  if (!again || *again != *d) std::abort();
  return 0;
}
