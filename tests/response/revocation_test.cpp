#include "response/revocation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "ed25519.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::response {
namespace {

using nlohmann::json;
using testing::Ed25519Signer;
using testing::TempDir;

const std::string kDigestA = std::string(64, 'a');
const std::string kDigestB = "B" + std::string(63, 'b');

// A list file as the back end writes it: entries in the given order, signed over the canonical
// string the signer computes itself (sorted entries, escaped JSON).
std::string signedList(const Ed25519Signer& signer, const json& entries,
                       const std::string& signed_entries, const std::string& revoked_at,
                       const std::string& utc) {
  json doc = {{"revoked_at", revoked_at}, {"issuer", "soc"}, {"entries", entries}};
  doc["signature"] = signer.Sign(utc + "|soc|" + signed_entries);
  return doc.dump();
}

TEST(RevocationStore, VerifiedListsInAnyOrderWithEitherLetterCase) {
  Ed25519Signer signer;
  TempDir dir;
  const std::string path = dir / "revocations.json";
  json entries = json::array({{{"manifest_signature", "SIG1"}, {"reason", "leaked & replaced"}},
                              {{"script_sha256", kDigestB}, {"reason", "bug"}},
                              {{"script_sha256", kDigestA}}});
  std::string canonical = R"([{"manifest_signature":"SIG1","reason":"leaked \u0026 replaced"},)"
                          R"({"script_sha256":")" +
                          kDigestB + R"(","reason":"bug"},{"script_sha256":")" + kDigestA +
                          R"("}])";
  ASSERT_TRUE(
      base::WriteFileAtomic(path,
                            signedList(signer, entries, canonical, "2026-03-01T10:00:00.75+02:00",
                                       "2026-03-01T08:00:00Z"),
                            0600));
  testing::LogCapture log;
  RevocationStore store(path, signer.PublicKey());
  ASSERT_TRUE(store.Reload());
  EXPECT_EQ(log.Count("[revocation] liste rechargée : 2 scripts, 1 manifests révoqués (issuer=soc, "
                      "2026-03-01T10:00:00+02:00)"),
            1u)
      << log.Text();
  EXPECT_EQ(store.Stats(), (std::pair<size_t, size_t>{2, 1}));
  EXPECT_EQ(store.IsRevoked(base::ToLower(kDigestB), ""), "bug");
  EXPECT_EQ(store.IsRevoked(std::string(64, 'A'), ""), "");
  EXPECT_EQ(store.IsRevoked("cc", "sig1"), "leaked & replaced");
  EXPECT_EQ(store.IsRevoked("cc", "sig2"), std::nullopt);

  // The same list signed over the unescaped "&" does not verify.
  std::string raw = canonical;
  raw.replace(raw.find("\\u0026"), 6, "&");
  ASSERT_TRUE(base::WriteFileAtomic(
      path,
      signedList(signer, entries, raw, "2026-03-01T10:00:00.75+02:00", "2026-03-01T08:00:00Z"),
      0600));
  RevocationStore strict(path, signer.PublicKey());
  auto s = strict.Reload();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "signature liste de révocation invalide — refusé");
}

TEST(RevocationStore, WhatFailsLeavesTheListInForce) {
  Ed25519Signer signer, other;
  TempDir dir;
  const std::string path = dir / "revocations.json";
  json one = json::array({{{"script_sha256", kDigestA}}});
  std::string canonical_one = R"([{"script_sha256":")" + kDigestA + R"("}])";
  const std::string good =
      signedList(signer, one, canonical_one, "2026-03-01T08:00:00Z", "2026-03-01T08:00:00Z");
  ASSERT_TRUE(base::WriteFileAtomic(path, good, 0600));
  RevocationStore store(path, signer.PublicKey());
  ASSERT_TRUE(store.Reload());

  json doc = json::parse(good);
  struct Case {
    std::string text;   // "" removes the file
    const char* error;  // nullptr: no error
  } cases[] = {
      {[&] {
         json d = doc;
         d["signature"] = d["signature"].get<std::string>() + "0";
         return d.dump();
       }(),
       "signature liste de révocation invalide — refusé"},
      {[&] {
         json d = doc;
         d["signature"] = d["signature"].get<std::string>().substr(1);
         return d.dump();
       }(),
       "signature liste de révocation invalide — refusé"},
      {signedList(other, json::array(), "[]", "2026-03-02T08:00:00Z", "2026-03-02T08:00:00Z"),
       "signature liste de révocation invalide — refusé"},
      {"{broken", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    if (c.text.empty()) {
      std::filesystem::remove(path);
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(path, c.text, 0600));
    }
    auto s = store.Reload();
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    } else if (!c.text.empty()) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Message().starts_with("JSON liste de révocation : "))
          << s.error().Message();
    } else {
      EXPECT_TRUE(s) << "a missing file is not a failure";
    }
    EXPECT_TRUE(store.IsRevoked(kDigestA, "").has_value()) << c.text;
  }

  ASSERT_TRUE(base::WriteFileAtomic(path, good, 0600));
  RevocationStore keyless(path, "");
  auto s = keyless.Reload();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "aucune clé publique Kesti — liste refusée par défaut");
  EXPECT_EQ(keyless.Stats(), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_TRUE(RevocationStore("", signer.PublicKey()).Reload());
}

TEST(CanonicalRevocationList, EmptyEntriesAndUTCWholeSeconds) {
  RevocationList l;
  l.revoked_at = *base::ParseRFC3339("2026-03-01T08:00:00.999-01:00");
  l.issuer = "x|y";
  EXPECT_EQ(canonicalRevocationList(l), "2026-03-01T09:00:00Z|x|y|[]");
  l.entries = {{"", "", ""}, {"", "m", "<r>"}};
  EXPECT_EQ(canonicalRevocationList(l),
            R"(2026-03-01T09:00:00Z|x|y|[{},{"manifest_signature":"m","reason":"\u003cr\u003e"}])");
}

}  // namespace
}  // namespace kesti::response
