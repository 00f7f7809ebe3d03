// The JSON writer: any bytes in strings give valid JSON that reads back to the same text, each
// byte that is not valid UTF-8 replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/utf8.h"
#include "ucef/event.h"

namespace {
std::string replaced(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = kesti::base::DecodeRune(s.substr(i));
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  kesti::ucef::Event e;
  e.summary = text;
  e.details = kesti::ucef::Json::MakeMap().Set(text, kesti::ucef::Json::MakeArray().Push(text));
  auto json = kesti::ucef::Marshal(e);
  if (!json) std::abort();
  auto doc = nlohmann::json::parse(*json, nullptr, false);
  if (doc.is_discarded()) std::abort();
  const std::string want = replaced(text);
  if (doc["summary"].get<std::string>() != want) std::abort();
  if (doc["details"].begin().key() != want) std::abort();
  if (doc["details"].begin().value()[0].get<std::string>() != want) std::abort();
  return 0;
}
