// The buffer's line decoding: any line, with or without a key, is refused or opened, never a
// crash; a sealed line opens back to its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "publisher/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  static const std::string key(32, 'k');
  (void)kesti::publisher::decryptLine(line, key);
  auto sealed = kesti::publisher::encryptLine(line, key);
  if (!sealed) std::abort();
  auto opened = kesti::publisher::decryptLine(*sealed, key);
  if (!opened || *opened != line) std::abort();
  return 0;
}
