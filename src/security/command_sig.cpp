#include "security/command_sig.h"

#include <openssl/evp.h>

#include <memory>

#include "base/files.h"
#include "base/hex.h"
#include "base/text.h"
#include "logger/logger.h"
#include "security/signing.h"

namespace kesti::security {

namespace {

constexpr size_t kMaxKeyFileBytes = 4096;

std::optional<std::string> parsePublicKey(std::string_view text) {
  std::string digits;
  for (char c : base::TrimSpace(text)) {
    if (c != '\n' && c != ' ') digits.push_back(c);
  }
  if (digits.size() != 2 * kPublicKeySize) return std::nullopt;
  return base::HexDecode(digits);
}

}  // namespace

const std::vector<std::string>& publicKeyLocations() {
  static const std::vector<std::string> locations = [] {
    std::vector<std::string> l = {"/etc/kesti/kesti.pub"};
    std::string home = base::HomeDir();
    if (!home.empty() && home[0] == '/') l.push_back(base::JoinPath(home, ".kesti/kesti.pub"));
    return l;
  }();
  return locations;
}

base::Result<std::optional<std::string>> LoadVerifyPublicKey(
    const std::vector<std::string>& locations) {
  for (const auto& path : locations) {
    auto text = base::ReadTrustedFile(path, kMaxKeyFileBytes);
    if (!text) {
      // A missing file is simply not the key; one that is there but refused or unreadable (it may
      // have been planted, or swapped for a link) refuses every command until it is mended.
      if (text.error().Kind() != base::ErrorKind::kNotFound) {
        logger::Warnf("[response] ⚠ clé publique refusée : {}", text.error().Message());
        return base::Error("clé publique refusée : " + text.error().Message(),
                           base::ErrorKind::kInvalid);
      }
      continue;
    }
    if (auto key = parsePublicKey(*text)) return std::optional<std::string>(*key);
  }
  return std::optional<std::string>();
}

bool VerifyEd25519(std::string_view message, std::string_view public_key,
                   std::string_view signature_hex) {
  if (public_key.size() != kPublicKeySize) return false;
  auto sig = base::HexDecode(signature_hex);
  if (!sig || sig->size() != 64) return false;
  // The key is decoded once per thread and kept while it stays the same: a flood of forged
  // commands costs one verification each, not a key decoding too.
  struct Cached {
    std::string raw;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  };
  thread_local Cached cached;
  if (!cached.key || cached.raw != public_key) {
    cached.key.reset(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
        public_key.size()));
    cached.raw = public_key;
  }
  EVP_PKEY* key = cached.key.get();
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                          sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

base::Status VerifyCommandSignature(std::string_view message, std::string_view signature,
                                    std::string_view public_key, std::string_view hmac_key) {
  std::string sig(base::TrimSpace(base::ToLower(signature)));
  const size_t n = sig.size();
  if (n == 64) {
    if (!public_key.empty()) {
      return base::Error("signature HMAC reçue alors que la flotte est en mode ED25519 — refus");
    }
    if (hmac_key.empty())
      return base::Error("signature HMAC reçue mais aucune clé HMAC configurée");
    if (!VerifyEvent(message, hmac_key, sig)) return base::Error("signature HMAC invalide");
    return {};
  }
  if (n == 128) {
    if (public_key.empty()) {
      return base::Error("signature ED25519 reçue mais aucune clé publique configurée");
    }
    if (!VerifyEd25519(message, public_key, sig)) return base::Error("signature ED25519 invalide");
    return {};
  }
  return base::Error(
      fmt::format("signature de longueur inattendue : {} (attendu 64 ou 128 hex)", n));
}

}  // namespace kesti::security
