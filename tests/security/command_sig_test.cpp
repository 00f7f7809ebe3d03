#include "security/command_sig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "ed25519.h"
#include "logcapture.h"
#include "security/signing.h"
#include "testutil.h"

namespace kesti::security {
namespace {

using testing::Ed25519Signer;
using testing::TempDir;

const std::string kHmacKey(32, 'k');
const std::string kMsg = "c-7|eq-42|kill_process|4242|test|analyst:soc1|0.9|2025-03-01T08:00:00Z|";

std::string upperPadded(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "  " + s + "\n";
}

TEST(VerifyCommandSignature, ModesMessagesAndNormalisation) {
  Ed25519Signer signer, other;
  const std::string pub = signer.PublicKey();
  const std::string hmac = SignEvent(kMsg, kHmacKey);
  const std::string ed = signer.Sign(kMsg);
  struct Case {
    std::string sig, pub, hmac_key;
    const char* error;  // nullptr: valid
  } cases[] = {
      {hmac, "", kHmacKey, nullptr},
      {upperPadded(hmac), "", kHmacKey, nullptr},
      {SignEvent(kMsg + "x", kHmacKey), "", kHmacKey, "signature HMAC invalide"},
      {hmac, pub, kHmacKey, "signature HMAC reçue alors que la flotte est en mode ED25519 — refus"},
      {hmac, "", "", "signature HMAC reçue mais aucune clé HMAC configurée"},
      {ed, pub, kHmacKey, nullptr},
      {upperPadded(ed), pub, "", nullptr},
      {other.Sign(kMsg), pub, kHmacKey, "signature ED25519 invalide"},
      {std::string(128, 'z'), pub, kHmacKey, "signature ED25519 invalide"},
      {ed, "", kHmacKey, "signature ED25519 reçue mais aucune clé publique configurée"},
      {"", "", kHmacKey, "signature de longueur inattendue : 0 (attendu 64 ou 128 hex)"},
      {hmac + "0", "", kHmacKey, "signature de longueur inattendue : 65 (attendu 64 ou 128 hex)"},
  };
  for (const auto& c : cases) {
    auto s = VerifyCommandSignature(kMsg, c.sig, c.pub, c.hmac_key);
    if (!c.error) {
      EXPECT_TRUE(s) << c.sig << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.sig;
      EXPECT_EQ(s.error().Message(), c.error) << c.sig;
    }
  }
}

TEST(LoadVerifyPublicKey, KeyFileFormsAndLocations) {
  Ed25519Signer signer;
  const std::string hex = signer.PublicKeyHex();
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"  " + hex + "\n", true},
      {hex.substr(0, 32) + "\n" + hex.substr(32) + "\n", true},
      {hex.substr(0, 16) + " " + hex.substr(16, 16) + " " + hex.substr(32), true},
      {hex.substr(0, 32) + "\t" + hex.substr(32), false},
      {hex.substr(0, 32) + "\r\n" + hex.substr(32), false},
      {hex.substr(2), false},
      {std::string(64, 'g'), false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(base::WriteFileAtomic(dir / "kesti.pub", c.text, 0644));
    auto key = LoadVerifyPublicKey({dir / "kesti.pub"});
    ASSERT_TRUE(key) << c.text;
    EXPECT_EQ(key->has_value(), c.accepted) << c.text;
    if (c.accepted && *key) {
      EXPECT_EQ(**key, signer.PublicKey());
    }
  }

  // The first location missing or malformed: the next one is used.
  TempDir etc, home;
  ASSERT_TRUE(base::WriteFileAtomic(home / "kesti.pub", hex, 0600));
  EXPECT_EQ(*LoadVerifyPublicKey({etc / "kesti.pub", home / "kesti.pub"}), signer.PublicKey());
  ASSERT_TRUE(base::WriteFileAtomic(etc / "kesti.pub", "garbage", 0600));
  EXPECT_EQ(*LoadVerifyPublicKey({etc / "kesti.pub", home / "kesti.pub"}), signer.PublicKey());
  // No file at all: no key, and no error.
  TempDir none;
  auto absent = LoadVerifyPublicKey({none / "kesti.pub"});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(LoadVerifyPublicKey, AKeyOthersCanWriteIsRefusedAndSaidSo) {
  testing::LogCapture log;
  Ed25519Signer signer;
  TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "kesti.pub", signer.PublicKeyHex(), 0600));
  ::chmod((dir / "kesti.pub").c_str(), 0666);
  // Refused, never passed over: a valid key in a later location does not stand in for it.
  TempDir home;
  ASSERT_TRUE(base::WriteFileAtomic(home / "kesti.pub", signer.PublicKeyHex(), 0600));
  EXPECT_FALSE(LoadVerifyPublicKey({dir / "kesti.pub", home / "kesti.pub"}));
  EXPECT_EQ(log.Count("[response] ⚠ clé publique refusée"), 1u) << log.Text();

  ::chmod((dir / "kesti.pub").c_str(), 0644);
  ::chmod(dir.path().c_str(), 0777);  // the directory lets anyone replace the file
  EXPECT_FALSE(LoadVerifyPublicKey({dir / "kesti.pub"}));
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(*LoadVerifyPublicKey({dir / "kesti.pub"}), signer.PublicKey());

  // A link in the key's place is not followed.
  TempDir other;
  ASSERT_EQ(::symlink((dir / "kesti.pub").c_str(), (other / "kesti.pub").c_str()), 0);
  EXPECT_FALSE(LoadVerifyPublicKey({other / "kesti.pub"}));
}

TEST(PublicKeyLocations, NeverRelativeToTheWorkingDirectory) {
  for (const auto& l : publicKeyLocations()) EXPECT_EQ(l[0], '/') << l;
  EXPECT_EQ(publicKeyLocations().front(), "/etc/kesti/kesti.pub");
  EXPECT_FALSE(LoadVerifyPublicKey({".kesti/kesti.pub"}));
}

}  // namespace
}  // namespace kesti::security
