#include "collectors/network/network.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/loss.h"
#include "cmdutil/cmdutil.h"
#include "logger/logger.h"

namespace kesti::collectors {

namespace {

using namespace std::chrono_literals;
constexpr auto kLsofTimeout = 10s;

std::string tcpStatus(int state) {
  static constexpr const char* kNames[] = {"",           "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                           "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                           "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  if (state <= 0 || state >= static_cast<int>(std::size(kNames))) return "UNKNOWN";
  return kNames[state];
}

// The unspecified address with port 0 is what the kernel shows for "no peer" (a listening or an
// unconnected socket).
bool noPeer(const sysinfo::Socket& s) {
  return s.remote_port == 0 && (s.remote_ip == "0.0.0.0" || s.remote_ip == "::");
}

uint64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

ucef::Json ioJson(const sysinfo::NetIOCounters& c) {
  auto j = ucef::Json::MakeRecord();
  j.Add("bytes_sent", c.bytes_sent)
      .Add("bytes_recv", c.bytes_recv)
      .Add("packets_sent", c.packets_sent)
      .Add("packets_recv", c.packets_recv)
      .Add("errin", c.errin)
      .Add("errout", c.errout)
      .Add("dropin", c.dropin)
      .Add("dropout", c.dropout);
  return j;
}

// Listening sockets first, then established ones, then the rest, each in table order.
std::vector<const NetworkConnection*> capped(const std::vector<NetworkConnection>& rows,
                                             size_t max) {
  std::vector<const NetworkConnection*> out;
  out.reserve(std::min(rows.size(), max));
  if (rows.size() <= max) {
    for (const auto& r : rows) out.push_back(&r);
    return out;
  }
  for (int pass = 0; pass < 3 && out.size() < max; ++pass) {
    for (const auto& r : rows) {
      int rank = r.status == "LISTEN" ? 0 : r.status == "ESTABLISHED" ? 1 : 2;
      if (rank != pass) continue;
      out.push_back(&r);
      if (out.size() == max) break;
    }
  }
  return out;
}

}  // namespace

NetworkCollector::NetworkCollector(base::Duration interval, std::shared_ptr<profile::Profile> prof)
    : NetworkCollector(interval, std::move(prof), Options{}) {}

NetworkCollector::NetworkCollector(base::Duration interval, std::shared_ptr<profile::Profile> prof,
                                   Options options)
    : TickCollector(interval),
      prof_(std::move(prof)),
      opt_(std::move(options)),
      owners_(opt_.root) {}

void NetworkCollector::Begin(const ucef::HostInfo&, collector::EventSink&) {
  std::lock_guard lock(mu_);
  open();
}

std::string NetworkCollector::Source() {
  std::lock_guard lock(mu_);
  return source_;
}

void NetworkCollector::open() {
  if (opened_) return;
  opened_ = true;
  std::string why;
  if (opt_.netlink) {
    if (auto d = kernel::SockDiag::Open()) {
      diag_ = std::move(*d);
    } else {
      why = "socket diagnostics: " + d.error().Message();
    }
  }
  if (opt_.probe) {
    if (auto p = kernel::BpfConnect::Open()) {
      probe_ = std::move(*p);
    } else {
      if (!why.empty()) why += "; ";
      why += "connection probe: " + p.error().Message();
    }
  }
  source_ = diag_ ? "socket diagnostics" : "lsof";
  SetSource(probe_ ? "eBPF connection probe, " + source_ : source_ + " polling");
  if (probe_) source_ = "eBPF connection probe + " + source_;
  if (why.empty()) {
    logger::Printf("[network] connections from {}", source_);
  } else {
    logger::Printf("[network] connections from {} ({})", source_, why);
  }
}

std::string NetworkCollector::processName(pid_t pid,
                                          std::unordered_map<pid_t, std::string>& cache) const {
  if (pid <= 0) return "";
  auto [it, fresh] = cache.try_emplace(pid);
  if (fresh) {
    if (auto p = sysinfo::ReadProcessStat(opt_.root, pid)) it->second = p->name;
  }
  return it->second;
}

NetworkCollector::Table NetworkCollector::readTable(std::stop_token token) {
  Table t;
  if (diag_) {
    auto rows = diag_->Read();
    if (rows) {
      owners_.Refresh(*rows);
      std::unordered_map<pid_t, std::string> names;  // once per PID per cycle
      t.rows.reserve(rows->size());
      for (const auto& s : *rows) {
        NetworkConnection c;
        c.pid = owners_.Owner(s.inode);
        c.process = processName(c.pid, names);
        c.local_addr = HostPort(s.local_ip, s.local_port);
        if (!noPeer(s)) c.remote_addr = HostPort(s.remote_ip, s.remote_port);
        bool tcp = s.protocol.starts_with("tcp");
        c.status = tcp ? tcpStatus(s.state) : "NONE";
        c.type = tcp ? "TCP" : "UDP";
        c.direction = ConnDirection(c.status, c.local_addr, c.remote_addr);
        t.rows.push_back(std::move(c));
        t.inodes.push_back(s.inode);
      }
      return t;
    }
    logger::Warnf("[network] socket table unreadable ({}), trying lsof", rows.error().Message());
  }
  cmdutil::Options o;
  o.timeout = kLsofTimeout;
  o.search_path = std::string(cmdutil::kSystemPath);
  auto out = cmdutil::CommandContext(token, {opt_.lsof, "-i", "-n", "-P", "+c0"}, o);
  if (out && out->Success()) t.rows = ParseLsofOutput(out->out);
  t.inodes.assign(t.rows.size(), 0);
  return t;
}

namespace {

ucef::Json interfacesJson(const std::vector<sysinfo::Interface>& ifaces) {
  auto interfaces = ucef::Json::MakeArray();
  for (const auto& i : ifaces) {
    std::vector<std::string> addrs;
    for (const auto& a : i.addresses) addrs.push_back(a.WithPrefix());
    auto j = ucef::Json::MakeRecord();
    j.Add("name", i.name).Add("addrs", std::move(addrs)).Add("mac", i.hardware);
    j.Add("is_up", i.Up());
    interfaces.Push(std::move(j));
  }
  return interfaces;
}

// The connections of the cycle, newest first, in m (the first kMaxRecent) and in the
// continuation events returned, up to budget; what is beyond it is shed and recorded.
std::vector<ucef::EventPtr> listRecentConnections(std::vector<ucef::Json> recent, size_t budget,
                                                  uint64_t lost, ucef::Json& m,
                                                  const ucef::HostInfo& host) {
  constexpr size_t kMaxRecent = NetworkCollector::kMaxRecent;
  const size_t shed = recent.size() > budget ? recent.size() - budget : 0;
  base::Losses().Add("over_budget", "network", shed);
  const size_t listed = recent.size() - shed;
  const size_t parts = std::max<size_t>(1, (listed + kMaxRecent - 1) / kMaxRecent);
  auto part_list = [&](size_t part) {
    auto list = ucef::Json::MakeArray();
    for (size_t i = part * kMaxRecent; i < listed && i < (part + 1) * kMaxRecent; ++i) {
      list.Push(std::move(recent[i]));
    }
    return list;
  };
  m.Add("recent_connections", part_list(0))
      .Add("recent_connection_count", static_cast<long long>(recent.size()));
  if (shed > 0) m.Add("recent_connections_unlisted", static_cast<unsigned long long>(shed));
  if (parts > 1) m.Add("part", 1).Add("parts", parts);
  if (lost > 0) m.Add("lost_connection_events", static_cast<unsigned long long>(lost));
  std::vector<ucef::EventPtr> more;
  for (size_t part = 1; part < parts; ++part) {
    auto next = ucef::NewEvent(ucef::EventType::kNetwork, ucef::Severity::kInfo,
                               fmt::format("Connexions récentes : suite {}/{} ({} en tout)",
                                           part + 1, parts, recent.size()),
                               host);
    next->anomaly_category = ucef::AnomalyCategory::kBehavioral;
    auto d = ucef::Json::MakeRecord();
    d.Add("recent_connections", part_list(part))
        .Add("recent_connection_count", static_cast<long long>(recent.size()))
        .Add("part", part + 1)
        .Add("parts", parts);
    next->details = std::move(d);
    more.push_back(std::move(next));
  }
  return more;
}

}  // namespace

ucef::Json NetworkCollector::portScans(const std::vector<kernel::ConnectRecord>& records,
                                       base::Time now,
                                       const std::function<base::Time(uint64_t)>& wall_of,
                                       std::vector<std::string>& scanners) {
  // Refused attempts: by address, the ports tried in the window.
  for (const auto& r : records) {
    if (r.kind != kernel::ConnectRecord::Kind::kRefused || IsLocalIP(r.remote_ip)) continue;
    auto it = refused_.find(r.remote_ip);
    if (it == refused_.end()) {
      if (refused_.size() >= kMaxScanners) continue;
      it = refused_.emplace(r.remote_ip, std::map<uint16_t, base::Time>{}).first;
    }
    it->second[r.local_port] = wall_of(r.at_ns);
  }
  auto scans = ucef::Json::MakeArray();
  for (auto it = refused_.begin(); it != refused_.end();) {
    std::erase_if(it->second, [&](const auto& p) { return p.second <= now - kScanWindow; });
    if (it->second.empty()) {
      it = refused_.erase(it);
      continue;
    }
    if (it->second.size() >= kScanPorts) {
      std::vector<int64_t> ports;
      for (const auto& [port, at] : it->second) {
        if (ports.size() >= kScanPortsListed) break;
        ports.push_back(port);
      }
      auto ports_json = ucef::Json::MakeArray();
      for (int64_t p : ports) ports_json.Push(p);
      scans.Push(ucef::Json::MakeRecord()
                     .Add("address", it->first)
                     .Add("ports_tried", static_cast<int64_t>(it->second.size()))
                     .Add("ports", std::move(ports_json))
                     .Add("window_s", static_cast<int64_t>(kScanWindow.count())));
      scanners.push_back(it->first);
    }
    ++it;
  }
  return scans;
}

NetworkCollector::IoRates NetworkCollector::ioRates(base::Time now) {
  IoRates r;
  if (auto counters = sysinfo::ReadNetIO(opt_.root); counters && !counters->empty()) {
    uint64_t sent = 0, recv = 0;
    r.io = ucef::Json::MakeMap();
    for (const auto& [name, c] : *counters) {
      sent += c.bytes_sent;
      recv += c.bytes_recv;
      r.io.Set(name, ioJson(c));
    }
    if (prev_io_time_ != base::Time{}) {
      double dt = std::chrono::duration<double>(now - prev_io_time_).count();
      if (dt > 0) {
        r.sent = sent >= prev_sent_ ? static_cast<double>(sent - prev_sent_) / dt : 0;
        r.recv = recv >= prev_recv_ ? static_cast<double>(recv - prev_recv_) / dt : 0;
        if (r.recv > 0) r.ratio = r.sent / r.recv;
      }
    }
    prev_sent_ = sent;
    prev_recv_ = recv;
    prev_io_time_ = now;
  }

  return r;
}

collector::result NetworkCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token token) {
  std::lock_guard lock(mu_);
  open();
  auto ifaces = sysinfo::ReadInterfaces();
  if (!ifaces) return {nullptr, base::Error::Wrap("list interfaces", ifaces.error())};
  ucef::Json interfaces = interfacesJson(*ifaces);

  Table table = readTable(token);
  const base::Time now = base::Time::clock::now();
  const uint64_t mono_now = monotonicNs();
  auto wall_of = [&](uint64_t ns) {
    return ns >= mono_now ? now : now - std::chrono::nanoseconds(mono_now - ns);
  };

  // What the probe saw since the previous cycle.
  std::vector<kernel::ConnectRecord> records;
  uint64_t lost_total = probe_lost_;
  if (probe_) probe_->Read(records, lost_total);
  const uint64_t lost = lost_total - probe_lost_;
  probe_lost_ = lost_total;
  base::Losses().Add("kernel_overflow", "network", lost);
  if (lost > 0 && !losing_) {
    logger::Warnf(
        "[network] connection probe lost {} records (ring buffer full, or skipped by the kernel "
        "while the probe ran)",
        lost);
  }
  losing_ = lost > 0;

  // The remote addresses of this cycle, with when each contact began, and those already said new.
  std::map<std::string, base::Time> present;
  std::set<std::string> flagged;
  auto observe = [&](const std::string& ip) -> bool {
    if (!prof_ || flagged.contains(ip)) return false;
    if (!prof_->Observe("dest_ip", ip).IsNew) return false;
    flagged.insert(ip);
    return true;
  };

  std::set<int> listening;
  std::unordered_map<pid_t, std::string> names;
  int established = 0, listen = 0;
  for (const auto& c : table.rows) {
    if (c.status != "LISTEN") continue;
    int port = PortOf(c.local_addr);
    listening.insert(port);
    if (c.type == "TCP" && c.pid > 0) listeners_[port] = {c.pid, processName(c.pid, names)};
  }
  // The connections accepted since the previous cycle, with their listener's owner; those that
  // closed leave (after naming their owner in the list of recent connections).
  auto acceptedKey = [](int local_port, const std::string& remote) {
    return std::to_string(local_port) + "|" + remote;
  };
  std::unordered_map<std::string, Owner> closed_accepted;
  for (const auto& r : records) {
    if (!r.inbound) continue;
    const std::string key = acceptedKey(r.local_port, HostPort(r.remote_ip, r.remote_port));
    if (r.kind == kernel::ConnectRecord::Kind::kInbound) {
      auto l = listeners_.find(r.local_port);
      if (accepted_.size() < kMaxAccepted) {
        accepted_[key] = l == listeners_.end() ? Owner{} : l->second;
      }
    } else if (r.kind == kernel::ConnectRecord::Kind::kClosed) {
      if (auto it = accepted_.find(key); it != accepted_.end()) {
        closed_accepted[key] = std::move(it->second);
        accepted_.erase(it);
      }
    }
  }
  for (auto& c : table.rows) {
    if (c.status == "ESTABLISHED" && !c.remote_addr.empty()) {
      // The kernel said it was accepted: inbound, and owned by who accepted it, whatever holds
      // the socket now or listens on the port.
      if (auto it = accepted_.find(acceptedKey(PortOf(c.local_addr), c.remote_addr));
          it != accepted_.end()) {
        c.direction = "inbound";
        if (it->second.pid > 0) {
          c.pid = it->second.pid;
          c.process = it->second.name;
        }
      } else {
        c.direction = listening.contains(PortOf(c.local_addr)) ? "inbound" : "outbound";
      }
    }
    std::string ip = ExtractIPFromAddrField(c.remote_addr);
    // The agent's own connections (to its brokers) are listed, but they are not contacts; nor is
    // a connection that has ended and waits out its TIME_WAIT (a minute in which every contact
    // of the address would otherwise merge into one episode).
    if (!ip.empty() && !IsLocalIP(ip) && c.pid != opt_.self && c.status != "TIME_WAIT" &&
        c.status != "CLOSE") {
      present.try_emplace(ip, now);
      if (observe(ip)) c.remote_is_new = true;
    }
    listen += c.status == "LISTEN";
    established += c.status == "ESTABLISHED";
  }

  // Every connection the kernel made since the previous cycle is a contact at its own moment,
  // however short it was.
  struct Recent {
    uint64_t start_ns;
    ucef::Json json;
  };
  std::vector<Recent> recent;
  std::vector<std::string> scanners;
  ucef::Json scans = portScans(records, now, wall_of, scanners);
  for (const auto& r : records) {
    pid_t pid = r.pid;
    std::string name = !r.inbound && !r.comm.empty() ? r.comm : "";
    if (r.inbound) {
      const std::string key = acceptedKey(r.local_port, HostPort(r.remote_ip, r.remote_port));
      const auto closed = closed_accepted.find(key);
      const auto listener = listeners_.find(r.local_port);
      const Owner owner = closed != closed_accepted.end() ? closed->second
                          : listener != listeners_.end()  ? listener->second
                                                          : Owner{};
      pid = owner.pid;
      name = owner.name;
    }
    if (pid == opt_.self) continue;
    if (r.kind == kernel::ConnectRecord::Kind::kInbound ||
        r.kind == kernel::ConnectRecord::Kind::kRefused) {
      continue;  // in the table if it lasted; a refused attempt made no connection
    }
    if (r.kind == kernel::ConnectRecord::Kind::kOutbound) {
      if (IsLocalIP(r.remote_ip)) continue;
      auto [it, fresh] = present.try_emplace(r.remote_ip, wall_of(r.at_ns));
      if (!fresh) it->second = std::min(it->second, wall_of(r.at_ns));
      observe(r.remote_ip);
      continue;
    }
    // Every connection that ended is listed with its process, also one a table showed while it
    // was open: by its end its owner may have gone, and the table row with it.
    if (name.empty()) name = processName(pid, names);
    auto j = ucef::Json::MakeRecord();
    j.Add("pid", pid);
    if (!name.empty()) j.Add("process", name);
    j.Add("local_addr", HostPort(r.local_ip, r.local_port))
        .Add("remote_addr", HostPort(r.remote_ip, r.remote_port))
        .Add("type", "TCP")
        .Add("direction", r.inbound ? "inbound" : "outbound")
        .Add("duration_ms", static_cast<long long>((r.at_ns - r.start_ns) / 1'000'000));
    recent.push_back({r.start_ns, std::move(j)});
  }

  beacons_.Update(present);
  auto suspects = beacons_.Evaluate(now);

  const IoRates rates = ioRates(now);
  auto rows = ucef::Json::MakeArray();
  auto kept = capped(table.rows, kMaxConnections);
  for (const auto* c : kept) rows.Push(c->ToJson());

  auto m = ucef::Json::MakeRecord();
  m.Add("interfaces", std::move(interfaces))
      .Add("connection_count", static_cast<long long>(table.rows.size()))
      .Add("connections", std::move(rows));
  if (kept.size() < table.rows.size()) m.Add("connections_truncated", true);
  m.Add("io", rates.io)
      .Add("established_count", established)
      .Add("listen_count", listen)
      .Add("new_remote_count", static_cast<long long>(flagged.size()))
      .Add("bytes_sent_rate", rates.sent)
      .Add("bytes_recv_rate", rates.recv)
      .Add("upload_download_ratio", rates.ratio);
  if (!suspects.empty()) {
    auto list = ucef::Json::MakeArray();
    for (const auto& s : suspects) list.Push(s.ToJson());
    m.Add("beaconing_suspects", std::move(list));
  }
  // Every connection the probe saw is listed, newest first: kMaxRecent in this event, the rest in
  // continuation events, up to the budget of the cycle; what is beyond it is shed and recorded.
  std::vector<ucef::EventPtr> more;
  if (probe_) {
    std::sort(recent.begin(), recent.end(),
              [](const Recent& a, const Recent& b) { return a.start_ns > b.start_ns; });
    std::vector<ucef::Json> newest_first;
    newest_first.reserve(recent.size());
    for (auto& r : recent) newest_first.push_back(std::move(r.json));
    const double seconds = std::chrono::duration<double>(Interval()).count();
    const size_t budget = std::max(
        kMaxRecent, static_cast<size_t>(std::min(std::ceil(kRecentPerSecond * seconds), 1e7)));
    more = listRecentConnections(std::move(newest_first), budget, lost, m, host);
  }

  auto [sev, summary] =
      NetworkVerdict(suspects.size(), static_cast<int>(table.rows.size()), established);
  if (!scanners.empty()) {
    m.Add("inbound_scans", std::move(scans));
    if (sev == ucef::Severity::kInfo || sev == ucef::Severity::kLow) {
      sev = ucef::Severity::kMedium;
      summary = fmt::format("Network MEDIUM: scan de ports entrant depuis {} ({} adresse(s))",
                            scanners.front(), scanners.size());
    }
  }
  auto ev = ucef::NewEvent(ucef::EventType::kNetwork, sev, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(m);
  for (const auto& s : suspects) ev->subjects.push_back("beacon\x1f" + s.remote_ip);
  for (const auto& s : scanners) ev->subjects.push_back("scan\x1f" + s);
  return {ev, std::nullopt, std::move(more)};
}

}  // namespace kesti::collectors
