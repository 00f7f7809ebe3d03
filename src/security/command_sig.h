// Authentication of response commands: an Ed25519 signature under the fleet's public key, or, on
// agents without that key, an HMAC-SHA256 under the agent's event signing key. The signature's
// length tells the two apart, and an agent holding a public key refuses HMAC signatures.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kesti::security {

inline constexpr size_t kPublicKeySize = 32;

// "/etc/kesti/kesti.pub", then ".kesti/kesti.pub" under HOME as it was when the process started
// (left out when HOME is not an absolute path: a trust anchor is never looked for relative to the
// working directory).
const std::vector<std::string>& publicKeyLocations();

// The fleet's public key from the first location holding 64 hexadecimal digits (white space
// around them ignored, LFs and spaces inside removed); nullopt when no location holds one (a
// missing or malformed file moves on to the next location). A file, or a directory, that another
// user can write, a link in the key's place, or a file that cannot be read is an error: such a key
// may have been planted or swapped, and the agent must not fall back to another way of trusting
// commands.
base::Result<std::optional<std::string>> LoadVerifyPublicKey(
    const std::vector<std::string>& locations = publicKeyLocations());

// Pure Ed25519 (no context, no pre-hashing) of message under a 32-byte key; the signature is
// 128 hexadecimal digits.
bool VerifyEd25519(std::string_view message, std::string_view public_key,
                   std::string_view signature_hex);

// No error when signature (hexadecimal, either case, white space around it ignored) is valid for
// message: Ed25519 under public_key when it is not empty, else HMAC-SHA256 under hmac_key. The
// error's text says which check refused it.
base::Status VerifyCommandSignature(std::string_view message, std::string_view signature,
                                    std::string_view public_key, std::string_view hmac_key);

}  // namespace kesti::security
