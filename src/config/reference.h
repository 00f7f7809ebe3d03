// The configuration as documentation: the effective values of a loaded configuration (what
// -check-config prints), and the reference of every key the loader reads with its built-in value
// and meaning (the README's table). Both come from the loader itself: a key it reads without a
// meaning here is named by UndocumentedKeys, which the tests keep empty.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config.h"

namespace kesti::config {

// Every section and key, defaults, clamps and overrides applied; secrets shown as "********".
nlohmann::ordered_json EffectiveConfig(const Config& c);

// The Markdown table of every key: its dotted name, its value in the built-in configuration, and
// its meaning.
std::string ReferenceTable();

// The keys the loader reads that have no meaning here, and the meanings of keys it no longer
// reads.
std::vector<std::string> UndocumentedKeys();
std::vector<std::string> StaleMeanings();

}  // namespace kesti::config
