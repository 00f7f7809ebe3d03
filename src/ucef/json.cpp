#include "ucef/json.h"

#include <algorithm>
#include <cassert>

#include "base/json_text.h"

namespace kesti::ucef {

Json::Json(std::vector<std::string> list) : v_(Array{}) {
  auto& items = std::get<Array>(v_).items;
  items.reserve(list.size());
  for (auto& s : list) items.emplace_back(std::move(s));
}

Json& Json::Add(std::string key, Json value) {
  auto* r = std::get_if<Record>(&v_);
  assert(r != nullptr);
  r->keys.push_back(std::move(key));
  r->values.push_back(std::move(value));
  return *this;
}

Json& Json::Set(std::string key, Json value) {
  auto* m = std::get_if<Map>(&v_);
  assert(m != nullptr);
  auto it = std::lower_bound(m->keys.begin(), m->keys.end(), key);
  auto idx = it - m->keys.begin();
  if (it != m->keys.end() && *it == key) {
    m->values[static_cast<size_t>(idx)] = std::move(value);
  } else {
    m->keys.insert(it, std::move(key));
    m->values.insert(m->values.begin() + idx, std::move(value));
  }
  return *this;
}

Json& Json::Push(Json value) {
  auto* a = std::get_if<Array>(&v_);
  assert(a != nullptr);
  a->items.push_back(std::move(value));
  return *this;
}

const Json* Json::Find(std::string_view key) const {
  auto search = [&](const std::vector<std::string>& keys,
                    const std::vector<Json>& values) -> const Json* {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &values[i];
    }
    return nullptr;
  };
  if (const auto* r = std::get_if<Record>(&v_)) return search(r->keys, r->values);
  if (const auto* m = std::get_if<Map>(&v_)) return search(m->keys, m->values);
  return nullptr;
}

size_t Json::Size() const {
  if (const auto* r = std::get_if<Record>(&v_)) return r->keys.size();
  if (const auto* m = std::get_if<Map>(&v_)) return m->keys.size();
  if (const auto* a = std::get_if<Array>(&v_)) return a->items.size();
  return 0;
}

namespace {

base::Status appendMembers(std::string& out, const std::vector<std::string>& keys,
                           const std::vector<Json>& values) {
  out += '{';
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    base::AppendJsonString(out, keys[i]);
    out += ':';
    if (auto s = values[i].AppendTo(out); !s) return s;
  }
  out += '}';
  return {};
}

template <typename F>
base::Status appendNumber(std::string& out, F v) {
  std::string num;
  if (!base::AppendJsonNumber(num, v)) {
    return base::Error("json: unsupported value: " + num, base::ErrorKind::kInvalid);
  }
  out += num;
  return {};
}

}  // namespace

base::Status Json::AppendTo(std::string& out) const {
  struct Visitor {
    std::string& out;
    base::Status operator()(std::monostate) {
      out += "null";
      return {};
    }
    base::Status operator()(bool b) {
      out += b ? "true" : "false";
      return {};
    }
    base::Status operator()(int64_t i) {
      out += std::to_string(i);
      return {};
    }
    base::Status operator()(uint64_t u) {
      out += std::to_string(u);
      return {};
    }
    base::Status operator()(double d) { return appendNumber(out, d); }
    base::Status operator()(float f) { return appendNumber(out, f); }
    base::Status operator()(const std::string& s) {
      base::AppendJsonString(out, s);
      return {};
    }
    base::Status operator()(const Array& a) {
      out += '[';
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (i > 0) out += ',';
        if (auto s = a.items[i].AppendTo(out); !s) return s;
      }
      out += ']';
      return {};
    }
    base::Status operator()(const Record& r) { return appendMembers(out, r.keys, r.values); }
    base::Status operator()(const Map& m) { return appendMembers(out, m.keys, m.values); }
  };
  return std::visit(Visitor{out}, v_);
}

}  // namespace kesti::ucef
