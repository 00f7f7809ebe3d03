// The configuration's checks, shared by its reading (config.cpp) and its checking (checks.cpp):
// the keys the decoding knew, the interval and cooldown keys with their fallbacks, and the passes
// made over a decoded configuration. Internal to the module.
#pragma once

#include <yaml-cpp/yaml.h>

#include <set>
#include <span>
#include <string>

#include "config/config.h"

namespace kesti::config::checks {

// The keys the decoding knows, by their dotted path; the children of an open key (a mapping of
// the user's own names) are all known.
struct KnownKeys {
  std::set<std::string> keys, open;
  std::set<std::string> present;  // written out in the document (null counts as absent)
};

struct IntervalKey {
  const char* key;
  std::string CollectionConfig::*text;
  Duration CollectionConfig::*parsed;
  Duration fallback;
};
std::span<const IntervalKey> Intervals();

struct CooldownKey {
  const char* key;
  std::string DedupConfig::*text;
  Duration DedupConfig::*parsed;
  Duration fallback;
};
std::span<const CooldownKey> Cooldowns();

// Each key of the document the decoding never asked for is named in a warning, with the nearest
// known key of the same mapping when one is close: a misspelling must not pass for an absent key.
void WarnUnknownKeys(const YAML::Node& node, const std::string& path, const KnownKeys& known);
// One line per section naming the keys the file left out, which took their built-in value.
void SayBuiltinValues(const KnownKeys& known);
// The durations parsed (each with its fallback and a warning naming the key when it does not
// parse or is out of range), the numbers clamped, the strings every event carries cut.
void ParseDurations(Config& c);
void ClampNumbers(Config& c);
void CapEventStrings(Config& c);

}  // namespace kesti::config::checks
