// ucef::Json: the value model of event details. Records keep their members in the order they were
// added (a collector's declared order); maps keep their keys sorted in byte order; arrays are
// written as [] when empty and null is its own value. AppendJson writes the exact wire form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kesti::ucef {

class Json {
 public:
  struct Array {
    std::vector<Json> items;
  };
  struct Record {
    std::vector<std::string> keys;
    std::vector<Json> values;
  };
  struct Map {
    std::vector<std::string> keys;  // sorted, unique
    std::vector<Json> values;
  };

  Json() = default;                                 // null
  Json(std::nullptr_t) {}                           // NOLINT
  Json(bool b) : v_(b) {}                           // NOLINT
  Json(int i) : v_(int64_t{i}) {}                   // NOLINT
  Json(long i) : v_(int64_t{i}) {}                  // NOLINT
  Json(long long i) : v_(int64_t{i}) {}             // NOLINT
  Json(unsigned int u) : v_(uint64_t{u}) {}         // NOLINT
  Json(unsigned long u) : v_(uint64_t{u}) {}        // NOLINT
  Json(unsigned long long u) : v_(uint64_t{u}) {}   // NOLINT
  Json(double d) : v_(d) {}                         // NOLINT
  Json(float f) : v_(f) {}                          // NOLINT: written in single precision
  Json(const char* s) : v_(std::string(s)) {}       // NOLINT
  Json(std::string s) : v_(std::move(s)) {}         // NOLINT
  Json(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Json(std::vector<std::string> list);              // NOLINT: an array of strings

  static Json MakeArray() { return Json(Array{}); }
  static Json MakeRecord() { return Json(Record{}); }
  static Json MakeMap() { return Json(Map{}); }

  // Appends a member to a record (the value must be a record).
  Json& Add(std::string key, Json value);
  // Sets a key of a map, replacing an earlier value (the value must be a map).
  Json& Set(std::string key, Json value);
  // Appends to an array (the value must be an array).
  Json& Push(Json value);

  bool IsNull() const { return v_.index() == 0; }
  bool IsRecord() const { return std::holds_alternative<Record>(v_); }
  bool IsMap() const { return std::holds_alternative<Map>(v_); }
  // The value of a record member or map key, or nullptr.
  const Json* Find(std::string_view key) const;
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  // The members of a record or map, the items of an array; 0 for any other value.
  size_t Size() const;

  // Appends the wire form. Fails (leaving out in an unspecified state) when a number has no JSON
  // form (NaN or an infinity).
  base::Status AppendTo(std::string& out) const;

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, float, std::string,
                               Array, Record, Map>;
  explicit Json(Array a) : v_(std::move(a)) {}
  explicit Json(Record r) : v_(std::move(r)) {}
  explicit Json(Map m) : v_(std::move(m)) {}
  Storage v_;
};

}  // namespace kesti::ucef
