#include "response/actions/network.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "cmdutil/cmdutil.h"

namespace kesti::response::actions {

namespace {

base::Error fail(std::string msg) { return base::Error(std::move(msg)); }

struct Addr {
  bool v6 = false;
  unsigned char b[16] = {};
};

std::optional<Addr> parseIP(const std::string& text) {
  Addr a;
  if (::inet_pton(AF_INET, text.c_str(), a.b) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), a.b) == 1) {
    // An IPv4 address written in IPv6 form is judged as the IPv4 address.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.b, mapped, 12) == 0) {
      Addr v4;
      std::memcpy(v4.b, a.b + 12, 4);
      return v4;
    }
    return a;
  }
  return std::nullopt;
}

// host:port, [v6]:port; the host resolved to its addresses now.
std::vector<std::pair<std::string, int>> resolve(const std::vector<std::string>& brokers) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& b : brokers) {
    size_t colon = b.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = b.substr(0, colon);
    int port = std::atoi(b.c_str() + colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (port <= 0 || port > 65535) continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) continue;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* src =
          ai->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      if (::inet_ntop(ai->ai_family, src, text, sizeof text)) {
        std::pair<std::string, int> entry{text, port};
        if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
      }
    }
    ::freeaddrinfo(res);
  }
  return out;
}

}  // namespace

bool isProtectedIP(const std::string& text) {
  auto a = parseIP(text);
  if (!a) return true;
  const unsigned char* b = a->b;
  if (!a->v6) {
    if (b[0] == 127) return true;                                       // loopback
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;  // unspecified
    if (b[0] == 169 && b[1] == 254) return true;                        // link-local unicast
    if (b[0] >= 224 && b[0] <= 239) return true;  // multicast, link-local included
    return false;
  }
  static const unsigned char zero[16] = {};
  unsigned char one[16] = {};
  one[15] = 1;
  if (std::memcmp(b, zero, 16) == 0 || std::memcmp(b, one, 16) == 0) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xff) return true;                           // ff00::/8, ff02::/16 included
  return false;
}

std::pair<ActionResult, base::Status> BlockIP::Execute(std::stop_token token, const Command& c,
                                                       bool dry_run) {
  ActionResult r = StartResult(c, Name());
  r.details.Set("method", "null_route");
  if (c.target.empty()) return {r, fail("target (IP) requis")};
  if (!parseIP(c.target)) return {r, fail("IP invalide : " + base::Quote(c.target))};
  if (isProtectedIP(c.target)) {
    return {r, fail("refus de bloquer une IP protégée (loopback/lien-local) : " + c.target)};
  }
  return RunAndFinish(token, r, {"ip", "route", "add", "blackhole", c.target}, path_, Timeout,
                      dry_run, "commande ip : ");
}

std::string IsolateMachine::Ruleset(const std::vector<std::pair<std::string, int>>& kept) {
  std::string in_rules, out_rules;
  for (const auto& [addr, port] : kept) {
    const char* family = addr.find(':') != std::string::npos ? "ip6" : "ip";
    out_rules += fmt::format("    {} daddr {} tcp dport {} accept\n", family, addr, port);
    in_rules += fmt::format("    {} saddr {} tcp sport {} ct state established accept\n", family,
                            addr, port);
  }
  // Created then deleted first, so that one batch replaces an earlier isolation atomically.
  return fmt::format(
      "add table inet {0}\n"
      "delete table inet {0}\n"
      "table inet {0} {{\n"
      "  chain input {{\n"
      "    type filter hook input priority -300; policy drop;\n"
      "    iif \"lo\" accept\n"
      "{1}"
      "  }}\n"
      "  chain output {{\n"
      "    type filter hook output priority -300; policy drop;\n"
      "    oif \"lo\" accept\n"
      "{2}"
      "  }}\n"
      "  chain forward {{\n"
      "    type filter hook forward priority -300; policy drop;\n"
      "  }}\n"
      "}}\n",
      kIsolationTable, in_rules, out_rules);
}

std::pair<ActionResult, base::Status> IsolateMachine::Execute(std::stop_token token,
                                                              const Command& c, bool dry_run) {
  ActionResult r = StartResult(c, Name());
  r.details.Set("method", "nftables").Set("table", "inet " + std::string(kIsolationTable));
  auto nft = cmdutil::LookPathIn("nft", path_);
  if (!nft) {
    return {r, fail("nft introuvable (paquet nftables) : isolation impossible — les interfaces ne "
                    "sont jamais coupées")};
  }
  const auto kept = resolve(brokers_);
  std::vector<std::string> kept_text;
  for (const auto& [addr, port] : kept) {
    kept_text.push_back(addr.find(':') != std::string::npos ? fmt::format("[{}]:{}", addr, port)
                                                            : fmt::format("{}:{}", addr, port));
  }
  r.details.Set("kept", ucef::Json(kept_text)).Set("loopback", "kept");
  if (dry_run) return DryRun(r);
  cmdutil::Options o;
  o.search_path = path_;
  o.timeout = Timeout;
  o.input = Ruleset(kept);
  auto run = Run(token, {"nft", "-f", "-"}, o);
  if (auto text = std::string(base::TrimSpace(run.output)); !text.empty()) {
    r.details.Set("output", text);
  }
  if (!run.status) return {r, fail("nft : " + run.status.error().Message())};
  r.status = "executed";
  return {r, {}};
}

std::pair<ActionResult, base::Status> ReleaseMachine::Execute(std::stop_token token,
                                                              const Command& c, bool dry_run) {
  ActionResult r = StartResult(c, Name());
  return RunAndFinish(token, r, {"nft", "delete", "table", "inet", std::string(kIsolationTable)},
                      path_, Timeout, dry_run, "levée de l'isolation : ");
}

}  // namespace kesti::response::actions
