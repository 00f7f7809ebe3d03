// RevocationStore: a list, signed with the fleet's Ed25519 key, of scripts withdrawn by the
// digest of their file or by the signature of their manifest. A list that does not verify is
// never used; each verified list replaces the previous one whole.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace kesti::response {

struct RevocationEntry {
  std::string script_sha256;
  std::string manifest_signature;
  std::string reason;
};

struct RevocationList {
  base::Time revoked_at{};
  int revoked_at_offset = 0;  // seconds east of UTC, as the file wrote it
  std::string issuer;
  std::vector<RevocationEntry> entries;
  std::string signature;
};

base::Result<RevocationList> ParseRevocationList(std::string_view json);
// revoked_at in UTC (whole seconds) | issuer | the entries sorted, as compact JSON.
std::string canonicalRevocationList(const RevocationList& l);
bool verifyRevocationSignature(std::string_view public_key, const RevocationList& l);

class RevocationStore {
 public:
  // path "" means no list; public_key is the fleet's 32-byte key ("" when there is none).
  RevocationStore(std::string path, std::string public_key)
      : path_(std::move(path)), pubKey_(std::move(public_key)) {}

  // Reads, verifies and installs the list; on any failure what was in force stays. A missing
  // file changes nothing and is not a failure.
  base::Status Reload();
  // The revocation's reason ("" when it gave none) when the script or its manifest is revoked.
  std::optional<std::string> IsRevoked(std::string_view script_sha256,
                                       std::string_view manifest_signature);
  std::pair<size_t, size_t> Stats();

 private:
  std::shared_mutex mu_;
  const std::string path_;
  const std::string pubKey_;
  std::map<std::string, std::string, std::less<>> scripts_;
  std::map<std::string, std::string, std::less<>> manifests_;
};

}  // namespace kesti::response
