// What the back end's side sends or leaves on disk: a command message, a revocation list, a
// breaker state. Any bytes are refused or read, never a crash; a command that reads gives a
// canonical string and a JSON form that reads back to the same command, details included. The
// input is also read inside a command's details under as many levels of nesting as its first two
// bytes say (up to 65 535), so that deep documents are tried at every depth.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "response/breaker.h"
#include "response/command.h"
#include "response/revocation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  using namespace kesti::response;
  if (size >= 2) {
    const size_t depth = data[0] << 8 | data[1];
    const std::string open = std::string(depth, '[');
    (void)DecodeCommand(R"({"id":"n","details":{"x":)" + open + text.substr(2) +
                        std::string(depth, ']') + "}}");
    (void)ParseRevocationList(R"({"revoked":)" + open + text.substr(2));
  }
  (void)ParseBreakerState(text);
  if (auto l = ParseRevocationList(text)) (void)canonicalRevocationList(*l);
  auto c = DecodeCommand(text);
  if (!c) return 0;
  std::string json;
  // A confidence with no JSON form (the decoder never yields one) would be the only failure.
  if (!CommandJson(*c).AppendTo(json)) std::abort();
  auto again = DecodeCommand(json);
  if (!again || canonical(*again, true) != canonical(*c, true)) std::abort();
  return 0;
}
