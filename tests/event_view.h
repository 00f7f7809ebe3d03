// Events as the back end reads them: the wire form parsed once, so that a test looks at what is
// sent, not at the in-memory record.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collector/collector.h"
#include "ucef/event.h"

namespace kesti::testing {

// The event's wire form.
inline nlohmann::json Wire(const ucef::Event& e) {
  auto text = ucef::Marshal(e);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

// The "details" member of the event's wire form.
inline nlohmann::json Details(const ucef::EventPtr& e) { return Wire(*e)["details"]; }

// The details of a collection's event; the collection must have one and no error.
inline nlohmann::json Details(const collector::result& r) {
  EXPECT_FALSE(r.err.has_value()) << (r.err ? r.err->Message() : "");
  EXPECT_TRUE(r.ev);
  return r.ev ? Details(r.ev) : nlohmann::json();
}

}  // namespace kesti::testing
