// The agent's identity and tenant, decided once at start-up, and the host facts copied into
// every event.
#pragma once

#include <chrono>
#include <string>

#include "base/files.h"
#include "base/result.h"
#include "base/state.h"
#include "ucef/event.h"

namespace kesti::collector {

// given when not empty; else the first non-blank agent-id file among state's locations; else a
// new UUID saved at the first location that takes it; else the upper-cased host name.
std::string LoadOrCreateAgentID(const std::string& given,
                                const base::StateLocations& state = base::StateLocations::Default(),
                                const std::string& root = "/");

// Host name, identity, primary IPv4 address and its hardware address, OS and version, plus the
// given fields. Never fails.
base::Result<ucef::HostInfo> resolveHostInfo(
    const std::string& agent_id, const std::string& tenant_id, const std::string& location,
    const std::string& equipment_type, const std::string& user_link_code,
    const base::StateLocations& state, const std::string& root);

inline constexpr std::chrono::seconds kEnrollTimeout{15};

// A persisted tenant, else the configured one (then persisted), else one obtained by enrolling
// (then persisted); "" when the agent stays unenrolled.
std::string ResolveTenantID(const std::string& agent_id, const std::string& configured,
                            const std::string& enrollment_key, const std::string& endpoint,
                            const base::StateLocations& state = base::StateLocations::Default(),
                            const std::string& root = "/",
                            std::chrono::milliseconds timeout = kEnrollTimeout);

// The tenant-id file of each location, in order.
std::vector<std::string> tenantIDCandidates(const base::StateLocations& state);
// The first non-blank tenant file, or "".
std::string readPersistedTenantID(const base::StateLocations& state);
// Saves the tenant at the first location that takes it; logs where, or that none did.
void persistTenantID(const std::string& tenant, const base::StateLocations& state);

// POSTs {"equipment_id","hostname","key"} as JSON to endpoint (http or https only) within timeout
// (connection, request and response together) and returns the tenant_id of a 200 answer.
base::Result<std::string> enrollAgent(const std::string& agent_id, const std::string& key,
                                      const std::string& endpoint, const std::string& root = "/",
                                      std::chrono::milliseconds timeout = kEnrollTimeout);

}  // namespace kesti::collector
