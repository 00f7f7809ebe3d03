#include "response/revocation.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_read.h"
#include "base/json_text.h"
#include "base/text.h"
#include "logger/logger.h"
#include "security/command_sig.h"

namespace kesti::response {

namespace {

constexpr size_t kMaxListBytes = 16 << 20;

base::Error invalid(std::string why) {
  return base::Error(std::move(why), base::ErrorKind::kInvalid);
}

}  // namespace

base::Result<RevocationList> ParseRevocationList(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return invalid("JSON mal formé");
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return invalid("objet attendu");
  RevocationList l;
  bool have_time = false;
  auto str = [](const nlohmann::json& v, const char* key, std::string& out) -> base::Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return invalid(std::string(key) + " : chaîne attendue");
    out = v.get<std::string>();
    return {};
  };
  for (const auto& [k, v] : j.items()) {
    std::string key = base::ToLower(k);
    if (key == "revoked_at") {
      std::string at;
      if (auto s = str(v, "revoked_at", at); !s) return s.error();
      auto t = base::ParseRFC3339(at, &l.revoked_at_offset);
      if (!t) return t.error();
      l.revoked_at = *t;
      have_time = true;
    } else if (key == "issuer") {
      if (auto s = str(v, "issuer", l.issuer); !s) return s.error();
    } else if (key == "signature") {
      if (auto s = str(v, "signature", l.signature); !s) return s.error();
    } else if (key == "entries") {
      if (v.is_null()) continue;
      if (!v.is_array()) return invalid("entries : liste attendue");
      for (const auto& e : v) {
        if (!e.is_object()) return invalid("entries : objet attendu");
        RevocationEntry entry;
        for (const auto& [ek, ev] : e.items()) {
          std::string ekey = base::ToLower(ek);
          base::Status s;
          if (ekey == "script_sha256") s = str(ev, "script_sha256", entry.script_sha256);
          if (ekey == "manifest_signature") {
            s = str(ev, "manifest_signature", entry.manifest_signature);
          }
          if (ekey == "reason") s = str(ev, "reason", entry.reason);
          if (!s) return s.error();
        }
        l.entries.push_back(std::move(entry));
      }
    }
  }
  if (!have_time) return invalid("revoked_at absent");
  return l;
}

std::string canonicalRevocationList(const RevocationList& l) {
  std::vector<RevocationEntry> sorted = l.entries;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.script_sha256 != b.script_sha256) return a.script_sha256 < b.script_sha256;
    return a.manifest_signature < b.manifest_signature;
  });
  std::string entries = "[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) entries += ',';
    entries += '{';
    bool first = true;
    for (auto [key, value] :
         {std::pair<const char*, const std::string*>{"script_sha256", &sorted[i].script_sha256},
          {"manifest_signature", &sorted[i].manifest_signature},
          {"reason", &sorted[i].reason}}) {
      if (value->empty()) continue;
      if (!first) entries += ',';
      first = false;
      entries += '"';
      entries += key;
      entries += "\":";
      base::AppendJsonString(entries, *value);
    }
    entries += '}';
  }
  entries += ']';
  return base::FormatRFC3339(l.revoked_at) + "|" + l.issuer + "|" + entries;
}

bool verifyRevocationSignature(std::string_view public_key, const RevocationList& l) {
  return security::VerifyEd25519(canonicalRevocationList(l), public_key, l.signature);
}

base::Status RevocationStore::Reload() {
  if (path_.empty()) return {};
  // A list another user could have written decides nothing.
  auto text = base::ReadTrustedFile(path_, kMaxListBytes);
  if (!text) {
    if (text.error().Kind() == base::ErrorKind::kNotFound) return {};
    return base::Error("lecture " + path_ + " : " + text.error().Message());
  }
  auto list = ParseRevocationList(*text);
  if (!list) return base::Error("JSON liste de révocation : " + list.error().Message());
  if (pubKey_.empty()) return base::Error("aucune clé publique Kesti — liste refusée par défaut");
  if (!verifyRevocationSignature(pubKey_, *list)) {
    return base::Error("signature liste de révocation invalide — refusé");
  }
  std::map<std::string, std::string, std::less<>> scripts, manifests;
  for (const auto& e : list->entries) {
    if (!e.script_sha256.empty()) scripts[base::ToLower(e.script_sha256)] = e.reason;
    if (!e.manifest_signature.empty()) manifests[base::ToLower(e.manifest_signature)] = e.reason;
  }
  size_t n_scripts = scripts.size(), n_manifests = manifests.size();
  {
    std::unique_lock lock(mu_);
    scripts_.swap(scripts);
    manifests_.swap(manifests);
  }
  logger::Printf("[revocation] liste rechargée : {} scripts, {} manifests révoqués (issuer={}, {})",
                 n_scripts, n_manifests, list->issuer,
                 base::FormatRFC3339At(list->revoked_at, list->revoked_at_offset));
  return {};
}

std::optional<std::string> RevocationStore::IsRevoked(std::string_view script_sha256,
                                                      std::string_view manifest_signature) {
  std::shared_lock lock(mu_);
  if (auto it = scripts_.find(base::ToLower(script_sha256)); it != scripts_.end()) {
    return it->second;
  }
  if (auto it = manifests_.find(base::ToLower(manifest_signature)); it != manifests_.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::pair<size_t, size_t> RevocationStore::Stats() {
  std::shared_lock lock(mu_);
  return {scripts_.size(), manifests_.size()};
}

}  // namespace kesti::response
