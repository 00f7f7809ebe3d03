#include "collector/identity.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_text.h"
#include "base/state.h"
#include "base/text.h"
#include "logger/logger.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collector {

namespace {

constexpr size_t kMaxToken = 128;

// An identity is a short printable token: it becomes a message key and a member of every event.
bool validToken(std::string_view v) {
  if (v.empty() || v.size() > kMaxToken) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The first file holding a valid token. A file that holds something else (binary data, a huge
// text, a directory) is moved aside, so that a new value can take its place.
std::string firstValue(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    struct stat st;
    if (::lstat(f.c_str(), &st) != 0) continue;
    auto text = base::ReadFileLimited(f, base::kStateFileMax);
    std::string_view v = text ? base::TrimSpace(*text) : std::string_view{};
    if (text && v.empty()) continue;
    if (text && validToken(v)) return std::string(v);
    if (!text && !text.error().Is(base::ErrorKind::kInvalid)) continue;  // unreadable: left be
    if (auto aside = base::MoveAside(f)) {
      logger::Warnf("[manager] {} does not hold a valid identity, moved to {}", f, *aside);
    }
  }
  return "";
}

// Writes value and a line feed at the first location that takes it; returns that path or "".
std::string persistFirst(const std::vector<std::string>& files, const std::string& value) {
  for (const auto& f : files) {
    if (!base::MakeDirs(base::DirName(f), 0755)) continue;
    if (base::WriteFileAtomic(f, value + "\n", 0644)) return f;
  }
  return "";
}

std::string hostname(const std::string& root) { return sysinfo::Hostname(root).value_or(""); }

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // An enrollment answer is a small JSON object; anything past 1 MiB is refused.
  if (body->size() + size * n > (1 << 20)) return 0;
  body->append(data, size * n);
  return size * n;
}

}  // namespace

namespace {
const base::StateFile kAgentIDFile("agent-id", "the agent's identity");
const base::StateFile kTenantIDFile("tenant-id", "the tenant given at enrollment");
}  // namespace

std::string LoadOrCreateAgentID(const std::string& given, const base::StateLocations& state,
                                const std::string& root) {
  if (!given.empty()) return given;
  auto files = kAgentIDFile.Paths(state);
  if (std::string existing = firstValue(files); !existing.empty()) return existing;
  std::string id = ucef::NewUUID();
  if (std::string path = persistFirst(files, id); !path.empty()) {
    logger::Printf("[manager] new agent-id generated and saved: {} → {}", id, path);
    return id;
  }
  std::string host = hostname(root);
  logger::Errorf("[manager] WARNING: cannot persist agent-id, falling back to hostname: {}", host);
  return upper(host);
}

base::Result<ucef::HostInfo> resolveHostInfo(
    const std::string& agent_id, const std::string& tenant_id, const std::string& location,
    const std::string& equipment_type, const std::string& user_link_code,
    const base::StateLocations& state, const std::string& root) {
  ucef::HostInfo h;
  h.hostname = hostname(root);
  h.equipment_id = LoadOrCreateAgentID(agent_id, state, root);
  if (auto ifaces = sysinfo::ReadInterfaces()) {
    auto primary = sysinfo::SelectPrimaryAddress(*ifaces);
    h.ip_address = primary.ip;
    h.mac_address = primary.mac;
  }
  h.os = "linux";
  h.os_version = sysinfo::PlatformVersion(root).value_or("");
  h.tenant_id = tenant_id;
  h.location = location;
  h.equipment_type = equipment_type;
  h.user_link_code = user_link_code;
  return h;
}

std::vector<std::string> tenantIDCandidates(const base::StateLocations& state) {
  return kTenantIDFile.Paths(state);
}

std::string readPersistedTenantID(const base::StateLocations& state) {
  return firstValue(tenantIDCandidates(state));
}

void persistTenantID(const std::string& tenant, const base::StateLocations& state) {
  if (std::string path = persistFirst(tenantIDCandidates(state), tenant); !path.empty()) {
    logger::Printf("[enroll] tenant-id persisté : {} → {}", tenant, path);
  } else {
    logger::Errorf("[enroll] WARNING : impossible de persister le tenant-id {}", tenant);
  }
}

std::string ResolveTenantID(const std::string& agent_id, const std::string& configured,
                            const std::string& enrollment_key, const std::string& endpoint,
                            const base::StateLocations& state, const std::string& root,
                            std::chrono::milliseconds timeout) {
  if (std::string persisted = readPersistedTenantID(state); !persisted.empty()) return persisted;
  if (!configured.empty()) {
    persistTenantID(configured, state);
    return configured;
  }
  if (enrollment_key.empty() || endpoint.empty()) return "";
  auto tenant = enrollAgent(agent_id, enrollment_key, endpoint, root, timeout);
  if (!tenant) {
    logger::Warnf("[enroll] échec d'enrôlement ({}) — l'agent démarre non enrôlé",
                  tenant.error().Message());
    return "";
  }
  persistTenantID(*tenant, state);
  logger::Printf("[enroll] agent enrôlé auprès du tenant {}", *tenant);
  return *tenant;
}

base::Result<std::string> enrollAgent(const std::string& agent_id, const std::string& key,
                                      const std::string& endpoint, const std::string& root,
                                      std::chrono::milliseconds timeout) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return base::Error("enroll: HTTP client initialisation failed");

  std::string body = "{\"equipment_id\":";
  base::AppendJsonString(body, agent_id);
  body += ",\"hostname\":";
  base::AppendJsonString(body, hostname(root));
  body += ",\"key\":";
  base::AppendJsonString(body, key);
  body += '}';

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Error("enroll: cannot create HTTP request");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, endpoint.c_str());
  // The key travels to this endpoint only: no other scheme, no redirect elsewhere.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return base::Error("Post " + base::Quote(endpoint) + ": " + why, rc == CURLE_OPERATION_TIMEDOUT
                                                                         ? base::ErrorKind::kTimeout
                                                                         : base::ErrorKind::kNone);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return base::Error(fmt::format("réponse {} de l'API d'enrôlement", status));
  auto doc = base::ParseJson(answer);
  if (!doc) return base::Error::Wrap("decode enrollment answer", doc.error());
  std::string tenant;
  if (doc->is_object() && doc->contains("tenant_id") && (*doc)["tenant_id"].is_string()) {
    tenant = (*doc)["tenant_id"].get<std::string>();
  } else if (!doc->is_object() || (doc->contains("tenant_id") && !(*doc)["tenant_id"].is_null())) {
    return base::Error("decode enrollment answer: tenant_id is not a string",
                       base::ErrorKind::kInvalid);
  }
  if (tenant.empty()) return base::Error("tenant_id absent de la réponse");
  return tenant;
}

}  // namespace kesti::collector
