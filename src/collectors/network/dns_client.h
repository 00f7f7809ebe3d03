// One DNS exchange over UDP with the host's name servers, under a deadline: what the collectors
// that ask the DNS themselves (the connectivity check, reverse lookups) share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kesti::collectors {

// Sends a query of qtype for name to each server in turn (IPv4 or IPv6 text, port 53) and returns
// the first answer to it (same id, response bit set), whatever its code; nullopt when no server
// answers before deadline, or when wake_fd (when >= 0) becomes readable.
std::optional<std::string> AskNameServers(const std::string& name, uint16_t qtype,
                                          const std::vector<std::string>& servers,
                                          std::chrono::steady_clock::time_point deadline,
                                          int wake_fd = -1);

}  // namespace kesti::collectors
