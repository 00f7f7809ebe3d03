// A fresh Ed25519 key pair for tests that play the back end: the raw public key and signatures
// in hexadecimal, made with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace kesti::testing {

class Ed25519Signer {
 public:
  Ed25519Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Ed25519Signer() { EVP_PKEY_free(key_); }
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;

  std::string PublicKey() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    return std::string(reinterpret_cast<char*>(raw), n);
  }
  std::string PublicKeyHex() const { return base::HexEncode(PublicKey()); }
  std::string Sign(std::string_view message) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    return base::HexEncode(std::string_view(reinterpret_cast<char*>(sig), n));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace kesti::testing
