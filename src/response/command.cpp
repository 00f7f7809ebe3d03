#include "response/command.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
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

// The shortest text that reads back to d, laid out as JSON writers of the back end lay numbers out:
// positional up to 21 integer digits and down to 6 leading zeros, exponent form beyond (1e+21,
// 1e-7).
void appendCanonicalNumber(std::string& out, double d) {
  if (d == 0 || !std::isfinite(d)) {  // -0 is 0; JSON holds no infinity
    out += '0';
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));  // -d.ddde+XX
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int k = static_cast<int>(digits.size());
  const int n = exp + 1;  // the decimal point's place after the first digit
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n))
        .append(".")
        .append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) out.append(".").append(digits, 1);
    out += fmt::format("e{}{}", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
  }
}

void appendCanonical(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // held in key order
        if (!first) out += ',';
        first = false;
        out += json(k).dump(-1, ' ', false, json::error_handler_t::replace);
        out += ':';
        appendCanonical(out, e);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendCanonical(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      appendCanonicalNumber(out, v.get<double>());
      break;
    default:
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// The default text form of a JSON value: strings as they are, numbers in their shortest form,
// booleans, maps as map[k:v ...], lists as [a b], null as <nil>.
std::string textForm(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::null:
      return "<nil>";
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        out += textForm(e);
        first = false;
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        out.append(k).append(":").append(textForm(e));
        first = false;
      }
      return out + "]";
    }
    default: {
      // Shortest digits, in exponent form (1e+06) when the decimal exponent is below -4 or at
      // least 6.
      const double d = v.get<double>();
      const int exp10 = d == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(d))));
      const auto form =
          exp10 < -4 || exp10 >= 6 ? std::chars_format::scientific : std::chars_format::fixed;
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, form);
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
  }
}

}  // namespace

struct CommandDetails::Value {
  json j = json::object();
};

CommandDetails::CommandDetails() {
  static const auto empty = std::make_shared<const Value>();
  v_ = empty;
}

base::Result<CommandDetails> CommandDetails::Parse(std::string_view json_text) {
  auto doc = base::ParseJson(json_text);
  if (!doc || !doc->is_object()) {
    return base::Error("details : objet attendu", base::ErrorKind::kInvalid);
  }
  return CommandDetails(std::make_shared<const Value>(Value{asDoubles(*doc)}));
}

bool CommandDetails::empty() const { return v_->j.empty(); }

std::string CommandDetails::String(std::string_view key) const {
  auto it = v_->j.find(key);
  return it != v_->j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> CommandDetails::ArgTexts() const {
  std::vector<std::string> out;
  if (auto args = v_->j.find("args"); args != v_->j.end() && args->is_array()) {
    for (const auto& v : *args) out.push_back(textForm(v));
  }
  if (auto arg = v_->j.find("arg"); out.empty() && arg != v_->j.end()) {
    out.push_back(textForm(*arg));
  }
  return out;
}

std::string CommandDetails::Canonical() const {
  std::string out;
  appendCanonical(out, v_->j);
  return out;
}

ucef::Json CommandDetails::ToJson() const { return toUcef(v_->j); }

base::Result<Command> DecodeCommand(std::string_view text, std::string_view addressee) {
  auto parsed = base::ParseJson(text, {.max_bytes = kMaxCommandBytes});
  if (!parsed) {
    return base::Error("JSON mal formé", base::ErrorKind::kInvalid);
  }
  const json& doc = *parsed;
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
  const json* details = nullptr;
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
      details = &v;
    }
  }
  if (!addressee.empty() && !c.equipment_id.empty() && c.equipment_id != addressee) {
    return base::Error("commande adressée à un autre agent", base::ErrorKind::kNotFound);
  }
  if (details) {
    c.details = CommandDetails(
        std::make_shared<const CommandDetails::Value>(CommandDetails::Value{asDoubles(*details)}));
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
  if (!c.details.empty()) j.Add("details", c.details.ToJson());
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

std::string canonical(const Command& c, bool with_details) {
  std::string out =
      fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", c.id, c.equipment_id, c.action, c.target, c.reason,
                  c.triggered_by, ConfidenceText(c.confidence), c.issued_at, c.approved ? "1" : "");
  if (with_details) out.append("|").append(c.details.Canonical());
  return out;
}

std::string_view FieldWithSeparator(const Command& c) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"id", &c.id},
      {"equipment_id", &c.equipment_id},
      {"action", &c.action},
      {"target", &c.target},
      {"reason", &c.reason},
      {"triggered_by", &c.triggered_by},
      {"issued_at", &c.issued_at}};
  for (const auto& [name, value] : fields) {
    if (value->find('|') != std::string::npos) return name;
  }
  return {};
}

std::string LogField(std::string_view s, size_t max) {
  std::string_view cut = base::CutUTF8(s, max);
  return base::Quote(cut) + (cut.size() < s.size() ? "…" : "");
}

std::string LogText(std::string_view s) {
  std::string_view cut = base::CutUTF8(s, 512);
  return base::EscapeControls(cut) + (cut.size() < s.size() ? "…" : "");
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

std::string_view ManifestFieldWithSeparator(const ScriptManifest& m) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"name", &m.name},
      {"description", &m.description},
      {"interpreter", &m.interpreter},
      {"script_sha256", &m.script_sha256}};
  for (const auto& [name, value] : fields) {
    if (value->find('|') != std::string::npos) return name;
  }
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"args", &m.args}, {"supported_os", &m.supported_os}};
  for (const auto& [name, list] : lists) {
    for (const auto& item : *list) {
      if (item.find_first_of("|,") != std::string::npos) return name;
    }
  }
  return {};
}

}  // namespace kesti::response
