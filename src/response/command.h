// The records exchanged with the back end on the response topics: the signed Command, the
// ActionResult answered for it, and the ScriptManifest that authorises one script; with the exact
// byte strings their signatures cover.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ucef/json.h"

namespace kesti::response {

struct Command;

// A command's free-form details as decoded: an object, every number held as a double. Copies
// share one value, which never changes.
class CommandDetails {
 public:
  CommandDetails();  // {}
  // The details written as JSON text (tests, tools); an error when it is not an object.
  static base::Result<CommandDetails> Parse(std::string_view json_text);

  bool empty() const;
  // A string member; "" when absent or of another type.
  std::string String(std::string_view key) const;
  // The script arguments: each item of "args" when it is an array, else "arg" alone; each in
  // its text form (strings as they are, numbers in their shortest form, true/false, <nil>,
  // [a b], map[k:v]).
  std::vector<std::string> ArgTexts() const;
  // In canonical form (CanonicalJSON).
  std::string Canonical() const;
  ucef::Json ToJson() const;

  struct Value;

 private:
  explicit CommandDetails(std::shared_ptr<const Value> v) : v_(std::move(v)) {}
  friend base::Result<Command> DecodeCommand(std::string_view json, std::string_view addressee);
  std::shared_ptr<const Value> v_;
};

struct Command {
  std::string id;
  std::string equipment_id;  // "" addresses every agent
  std::string action;
  std::string target;
  std::string reason;
  std::string triggered_by;  // "analyst:..." marks an analyst
  double confidence = 0;
  std::string issued_at;  // as received
  bool approved = false;
  CommandDetails details;
  std::string signature;
};

// One command from a message value: keys matched without regard to letter case, unknown keys
// ignored, null or absent keys left empty; a value of the wrong type makes the message invalid.
// A message over kMaxCommandBytes or nested deeper than the JSON reader allows is invalid before
// it is decoded. With an addressee, a command naming another agent is an error of kind kNotFound
// before its details are converted.
inline constexpr size_t kMaxCommandBytes = 1 << 20;
base::Result<Command> DecodeCommand(std::string_view json, std::string_view addressee = {});
// The command's JSON form (key order of the record; confidence, approved and details only when
// set), signature included.
ucef::Json CommandJson(const Command& c);

// The nine fields the signature covers, joined by "|"; with_details adds "|" and the details in
// canonical form: JSON with object keys in byte order, no white space, strings escaped as the JSON
// writer does (control characters as \uXXXX or their short forms, other characters as they are)
// and numbers in their shortest form (42, 0.5, 1e+21), as the back end writes what it signs. For
// agents set to have the details signed too.
std::string canonical(const Command& c, bool with_details = false);
// The first field the canonical form joins that holds its separator "|" (such a field would let
// the signed boundaries move), or "" when there is none.
std::string_view FieldWithSeparator(const Command& c);

// A command's field as the response log writes it: %q-quoted, at most max bytes of it (128 for
// ids, 256 for the others) with "…" after the quotes when it was cut, so that a sender can neither
// add lines to the log nor make one line of any size.
std::string LogField(std::string_view s, size_t max = 256);
inline std::string LogID(std::string_view s) { return LogField(s, 128); }
// A message that embeds command fields (an action's error): control characters escaped, at most
// 512 bytes, "…" when cut.
std::string LogText(std::string_view s);
// The shortest positional decimal text that reads back to v ("" for 0): 0.95, 1, 0.0000001.
std::string ConfidenceText(double v);

struct ActionResult {
  std::string command_id;
  std::string equipment_id;
  std::string action;
  std::string target;
  std::string status;  // executed, failed, dry_run, pending, forbidden, denied
  std::string error;
  std::string reason;
  std::string triggered_by;
  double confidence = 0;
  std::string completed_at;  // RFC 3339, whole seconds, UTC; "" when no action ran
  ucef::Json details = ucef::Json::MakeMap();

  // command_id, equipment_id, action and target from the command.
  static ActionResult For(const Command& c);
};

// The wire form: members in the record's order, error/reason/triggered_by/confidence/details
// only when set, details keys in byte order.
base::Result<std::string> MarshalResult(const ActionResult& r);

struct ScriptManifest {
  std::string name;
  std::string description;
  std::vector<std::string> args;
  std::vector<std::string> supported_os;
  int64_t timeout_sec = 0;
  std::string interpreter;
  std::string script_sha256;
  std::string signature;
};

// name|description|args joined by ","|supported_os joined by ","|timeout_sec|interpreter|digest
std::string ScriptCanonical(const ScriptManifest& m);
// As FieldWithSeparator, for a manifest: "|" in any field, or "," in an item of a list.
std::string_view ManifestFieldWithSeparator(const ScriptManifest& m);

}  // namespace kesti::response
