// The configuration loader and watch-path expansion on any input text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)kesti::config::Parse(text);
  (void)kesti::config::ExpandPath(text);
  (void)kesti::config::expandHomePaths(text, {"/home/a"});
  (void)kesti::config::CleanPath(text);
  return 0;
}
