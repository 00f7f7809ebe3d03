#include "response/command.h"

#include <fmt/format.h>

#include <charconv>

#include "base/text.h"

namespace kesti::response {

namespace {

using nlohmann::json;

const char* typeName(const json& v) { return v.type_name(); }

base::Error wrongType(std::string_view key, const char* want, const json& v) {
  return base::Error(fmt::format("{} : {} attendu, {} reçu", key, want, typeName(v)),
                     base::ErrorKind::kInvalid);
}

// Numbers inside details are doubles, whatever their written form.
json asDoubles(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(asDoubles(e));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, e] : v.items()) out[k] = asDoubles(e);
    return out;
  }
  return v;
}

ucef::Json toUcef(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return ucef::Json();
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::array: {
      auto a = ucef::Json::MakeArray();
      for (const auto& e : v) a.Push(toUcef(e));
      return a;
    }
    case json::value_t::object: {
      auto m = ucef::Json::MakeMap();
      for (const auto& [k, e] : v.items()) m.Set(k, toUcef(e));
      return m;
    }
    default:
      return v.get<double>();
  }
}

}  // namespace

base::Result<Command> DecodeCommand(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    return base::Error("JSON mal formé", base::ErrorKind::kInvalid);
  }
  if (!doc.is_object()) return wrongType("commande", "objet", doc);
  Command c;
  struct StringField {
    std::string_view key;
    std::string Command::*field;
  };
  static constexpr StringField kStrings[] = {
      {"id", &Command::id},
      {"equipment_id", &Command::equipment_id},
      {"action", &Command::action},
      {"target", &Command::target},
      {"reason", &Command::reason},
      {"triggered_by", &Command::triggered_by},
      {"issued_at", &Command::issued_at},
      {"signature", &Command::signature},
  };
  for (const auto& [raw_key, v] : doc.items()) {
    const std::string key = base::ToLower(raw_key);
    if (v.is_null()) continue;
    bool matched = false;
    for (const auto& f : kStrings) {
      if (key != f.key) continue;
      if (!v.is_string()) return wrongType(f.key, "chaîne", v);
      c.*f.field = v.get<std::string>();
      matched = true;
      break;
    }
    if (matched) continue;
    if (key == "confidence") {
      if (!v.is_number()) return wrongType(key, "nombre", v);
      c.confidence = v.get<double>();
    } else if (key == "approved") {
      if (!v.is_boolean()) return wrongType(key, "booléen", v);
      c.approved = v.get<bool>();
    } else if (key == "details") {
      if (!v.is_object()) return wrongType(key, "objet", v);
      c.details = asDoubles(v);
    }
  }
  return c;
}

ucef::Json CommandJson(const Command& c) {
  auto j = ucef::Json::MakeRecord();
  j.Add("id", c.id)
      .Add("equipment_id", c.equipment_id)
      .Add("action", c.action)
      .Add("target", c.target)
      .Add("reason", c.reason)
      .Add("triggered_by", c.triggered_by);
  if (c.confidence != 0) j.Add("confidence", c.confidence);
  j.Add("issued_at", c.issued_at);
  if (c.approved) j.Add("approved", true);
  if (!c.details.empty()) j.Add("details", toUcef(c.details));
  j.Add("signature", c.signature);
  return j;
}

std::string ConfidenceText(double v) {
  if (v == 0) return "";
  // Fixed notation without a precision is the shortest text that reads back to the same value.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);  // NaN and infinities have no such form
  return std::string(buf, end);
}

std::string canonical(const Command& c) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", c.id, c.equipment_id, c.action, c.target,
                     c.reason, c.triggered_by, ConfidenceText(c.confidence), c.issued_at,
                     c.approved ? "1" : "");
}

ActionResult ActionResult::For(const Command& c) {
  ActionResult r;
  r.command_id = c.id;
  r.equipment_id = c.equipment_id;
  r.action = c.action;
  r.target = c.target;
  return r;
}

base::Result<std::string> MarshalResult(const ActionResult& r) {
  auto j = ucef::Json::MakeRecord();
  j.Add("command_id", r.command_id)
      .Add("equipment_id", r.equipment_id)
      .Add("action", r.action)
      .Add("target", r.target)
      .Add("status", r.status);
  if (!r.error.empty()) j.Add("error", r.error);
  if (!r.reason.empty()) j.Add("reason", r.reason);
  if (!r.triggered_by.empty()) j.Add("triggered_by", r.triggered_by);
  if (r.confidence != 0) j.Add("confidence", r.confidence);
  j.Add("completed_at", r.completed_at);
  if (r.details.Size() > 0) j.Add("details", r.details);
  std::string out;
  if (auto s = j.AppendTo(out); !s) return s.error();
  return out;
}

std::string ScriptCanonical(const ScriptManifest& m) {
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
  };
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", m.name, m.description, join(m.args),
                     join(m.supported_os), m.timeout_sec, m.interpreter, m.script_sha256);
}

}  // namespace kesti::response
