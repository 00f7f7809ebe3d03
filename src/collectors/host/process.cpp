#include "collectors/host/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "collector/cmdline.h"
#include "sysinfo/socket_owners.h"

namespace kesti::collectors {

namespace {

constexpr std::string_view kMaliciousNames[] = {"mimikatz", "procdump", "lazagne",    "pwdump",
                                                "netcat",   "ncat",     "nc.exe",     "meterpreter",
                                                "cobalt",   "covenant", "sharphound", "bloodhound"};

// Parent name -> the children it must not spawn (lower-cased, exact).
const std::map<std::string, std::vector<std::string>, std::less<>>& suspiciousChildren() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"winword.exe",
       {"powershell.exe", "cmd.exe", "wscript.exe", "cscript.exe", "mshta.exe", "wmic.exe"}},
      {"excel.exe", {"powershell.exe", "cmd.exe", "wscript.exe", "cscript.exe"}},
      {"outlook.exe", {"powershell.exe", "cmd.exe", "wscript.exe"}},
      {"powerpnt.exe", {"powershell.exe", "cmd.exe"}},
      {"explorer.exe", {"powershell.exe"}},
      {"svchost.exe", {"powershell.exe", "cmd.exe"}},
      {"mshta.exe", {"powershell.exe", "cmd.exe", "wscript.exe"}},
      {"wscript.exe", {"powershell.exe", "cmd.exe"}},
      {"cscript.exe", {"powershell.exe", "cmd.exe"}},
      {"acrobat.exe", {"powershell.exe", "cmd.exe"}},
      {"acrord32.exe", {"powershell.exe", "cmd.exe"}},
      {"word", {"bash", "sh", "python3", "python", "perl", "ruby"}},
      {"excel", {"bash", "sh", "python3"}},
      {"numbers", {"bash", "sh"}},
      {"pages", {"bash", "sh", "osascript"}},
      {"safari", {"bash", "sh"}},
      {"firefox-bin", {"bash", "sh"}},
      {"chrome", {"bash", "sh"}},
      {"google chrome", {"bash", "sh"}},
  };
  return table;
}

const std::vector<std::string>* childrenOf(std::string_view parent) {
  auto it = suspiciousChildren().find(parent);
  return it == suspiciousChildren().end() ? nullptr : &it->second;
}

struct ProcessInfo {
  int32_t pid = 0, ppid = 0;
  std::string name, exe, cmdline, username, status;
  double cpu_percent = 0;
  float memory_mb = 0;
  int64_t create_time_unix = 0;
  bool suspicious = false, miner = false;
  std::string suspicious_reason;
  std::vector<std::string> ancestry;
  bool name_is_new = false;

  ucef::Json ToJson() const {
    auto j = ucef::Json::MakeRecord();
    j.Add("pid", pid)
        .Add("ppid", ppid)
        .Add("name", name)
        .Add("exe", exe)
        .Add("cmdline", cmdline)
        .Add("username", username)
        .Add("status", status)
        .Add("cpu_percent", cpu_percent)
        .Add("memory_mb", memory_mb)
        .Add("create_time_unix", static_cast<long long>(create_time_unix));
    if (suspicious) j.Add("suspicious", true);
    if (!suspicious_reason.empty()) j.Add("suspicious_reason", suspicious_reason);
    if (miner) j.Add("mitre_technique", "T1496");
    if (!ancestry.empty()) j.Add("ancestry", ancestry);
    if (name_is_new) j.Add("name_is_new", true);
    return j;
  }
};

// The first suspicion test that matches, or "".
std::string suspicionOf(const ProcessInfo& p, const NameMap& names) {
  const std::string lower = base::ToLower(p.name);
  for (auto bad : kMaliciousNames) {
    if (lower.find(bad) != std::string::npos) {
      return fmt::format("nom de processus malveillant connu : {}", bad);
    }
  }
  auto parent = names.find(p.ppid);
  if (parent != names.end()) {
    if (const auto* children = childrenOf(parent->second)) {
      if (std::find(children->begin(), children->end(), lower) != children->end()) {
        return fmt::format("relation parent-enfant suspecte : {} → {}", parent->second, p.name);
      }
    }
  }
  if (!TempDirMarker(base::ToLower(p.exe)).empty()) {
    return fmt::format("exécuté depuis un répertoire temporaire : {}", p.exe);
  }
  return {};
}

}  // namespace

std::string MinerReason(std::string_view name, std::string_view exe, double cpu_percent,
                        base::Duration age,
                        const std::vector<std::pair<std::string, uint16_t>>& remotes) {
  static constexpr std::string_view kMiners[] = {
      "xmrig",     "xmr-stak", "minerd",       "cpuminer", "ethminer",   "t-rex",
      "nbminer",   "lolminer", "phoenixminer", "cgminer",  "bfgminer",   "ccminer",
      "nanominer", "gminer",   "teamredminer", "srbminer", "kdevtmpfsi", "kinsing"};
  const std::string program = base::ToLower(exe.substr(exe.find_last_of('/') + 1));
  const std::string lower = base::ToLower(name);
  for (std::string_view m : kMiners) {
    if (lower.starts_with(m) || program.starts_with(m)) {
      return fmt::format("mineur de cryptomonnaie connu : {}", m);
    }
  }
  // The ports mining pools listen on (stratum), plain and TLS.
  static constexpr uint16_t kPoolPorts[] = {3333, 3334,  4444,  5555,  7777,  8888,
                                            9999, 14433, 14444, 20535, 45560, 45700};
  if (cpu_percent < kMinerCpuPercent || age < kMinerMinAge) return {};
  for (const auto& [ip, port] : remotes) {
    if (std::find(std::begin(kPoolPorts), std::end(kPoolPorts), port) != std::end(kPoolPorts)) {
      return fmt::format("CPU soutenue et connexion à un port de pool de minage : {}:{}", ip, port);
    }
  }
  return {};
}

namespace {

// The remote ends of pid's established TCP connections.
std::vector<std::pair<std::string, uint16_t>> tcpRemotesOf(const std::string& root, int32_t pid) {
  std::vector<std::pair<std::string, uint16_t>> out;
  for (const auto& s : EstablishedTcpOf(root, pid, sysinfo::SocketInodesOf(root, pid))) {
    out.emplace_back(s.remote_ip, s.remote_port);
  }
  return out;
}

// The groups as an array, and how many there are.
std::pair<ucef::Json, size_t> anomalousGroups(const std::vector<sysinfo::Process>& procs,
                                              const NameMap& names) {
  std::unordered_map<int32_t, std::vector<int32_t>> children;
  for (const auto& p : procs) {
    if (p.ppid > 1) children[p.ppid].push_back(p.pid);
  }
  auto groups = ucef::Json::MakeArray();
  size_t count = 0;
  std::set<int32_t> handled;
  for (const auto& p : procs) {
    auto name = names.find(p.pid);
    if (name == names.end()) continue;
    const auto* forbidden = childrenOf(name->second);
    auto kids = children.find(p.pid);
    if (!forbidden || kids == children.end() || !handled.insert(p.pid).second) continue;
    auto listed = ucef::Json::MakeArray();
    std::vector<std::string> anomalies;
    for (int32_t child : kids->second) {
      auto child_name = names.find(child);
      if (child_name == names.end()) continue;
      for (const auto& f : *forbidden) {
        if (f != child_name->second) continue;
        anomalies.push_back(fmt::format("{} (PID {}) a spawné {} (PID {})", name->second, p.pid,
                                        child_name->second, child));
        ProcessInfo info;
        info.pid = child;
        info.name = child_name->second;
        info.ppid = p.pid;
        listed.Push(info.ToJson());
      }
    }
    if (anomalies.empty()) continue;
    auto g = ucef::Json::MakeRecord();
    g.Add("app_name", name->second).Add("root_pid", p.pid);
    g.Add("children", std::move(listed)).Add("anomalies", std::move(anomalies));
    groups.Push(std::move(g));
    ++count;
  }
  return {std::move(groups), count};
}

}  // namespace

ProcessCollector::ProcessCollector(base::Duration interval, std::shared_ptr<profile::Profile> prof,
                                   std::string root, pid_t self)
    : TickCollector(interval), prof_(std::move(prof)), root_(root), self_(self), users_(root) {}

collector::result ProcessCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  auto pids = sysinfo::ListPids(root_);
  if (!pids) return {nullptr, base::Error::Wrap("list processes", pids.error())};
  std::vector<sysinfo::Process> procs;
  procs.reserve(pids->size());
  size_t unreadable = 0;  // there, but its files could not be read: counted, not listed
  for (pid_t pid : *pids) {
    auto p = sysinfo::ReadProcess(root_, pid);
    if (p) {
      procs.push_back(std::move(*p));
    } else if (!p.error().Is(base::ErrorKind::kNotFound)) {
      ++unreadable;  // a process gone since the listing has nothing left to read
    }
  }
  NameMap names;
  collector::PidMap parents;
  for (const auto& p : procs) {
    if (!p.name.empty()) names[p.pid] = base::ToLower(p.name);
    parents[p.pid] = p.ppid;
  }
  std::unordered_set<int32_t> prev;
  {
    std::lock_guard lock(mu_);
    pidCache_ = names;
    ppidCache_ = parents;
    prev = prevPIDs_;
  }

  const int64_t boot = sysinfo::BootTimeMs(root_).value_or(0);
  const double uptime = sysinfo::Uptime(root_).value_or(0);
  const bool warm = prof_ && prof_->WarmedUp();
  std::vector<ProcessInfo> suspicious, others;
  std::unordered_set<int32_t> seen_pids;
  std::set<std::string> users;
  size_t running = 0, new_processes = 0, new_names = 0;
  double total_cpu = 0, total_mem = 0;
  for (const auto& p : procs) {
    ProcessInfo info;
    info.pid = p.pid;
    info.ppid = p.ppid;
    info.name = p.name;
    info.exe = std::string(base::CutUTF8(p.exe, kExeMax));
    info.cmdline = collector::ReportedCmdline(p.cmdline);
    if (p.uid_known) info.username = users_.Name(p.uid);
    info.status = sysinfo::StateWord(p.state);
    info.cpu_percent = sysinfo::LifetimeCpuPercent(p, uptime);
    info.memory_mb = static_cast<float>(static_cast<double>(p.rss_bytes) / 1048576.0);
    info.create_time_unix = sysinfo::CreateTimeMs(boot, p.start_ticks);
    info.ancestry = Ancestry(p.ppid, names, parents);
    // The agent and what it runs are not findings.
    if (!InAgentTree(p.pid, parents, self_)) {
      info.suspicious_reason = suspicionOf(info, names);
      if (info.suspicious_reason.empty()) {
        const auto age = boot > 0 && info.create_time_unix > 0
                             ? std::chrono::system_clock::now() -
                                   base::Time(std::chrono::milliseconds(info.create_time_unix))
                             : base::Duration::zero();
        // Its connections are read only for a process that works hard long enough.
        std::vector<std::pair<std::string, uint16_t>> remotes;
        if (info.cpu_percent >= kMinerCpuPercent && age >= kMinerMinAge) {
          remotes = tcpRemotesOf(root_, p.pid);
        }
        info.suspicious_reason = MinerReason(info.name, info.exe, info.cpu_percent, age, remotes);
        info.miner = !info.suspicious_reason.empty();
      }
      info.suspicious = !info.suspicious_reason.empty();
    }
    seen_pids.insert(p.pid);
    total_cpu += info.cpu_percent;
    total_mem += info.memory_mb;
    if (!info.username.empty()) users.insert(info.username);
    if (info.status == "R" || info.status == "running") ++running;
    if (!prev.empty() && !prev.count(p.pid)) ++new_processes;
    if (prof_ && !info.name.empty()) {
      if (warm && !prof_->Known("process_name", base::ToLower(info.name))) {
        info.name_is_new = true;
        ++new_names;
      }
      if (!info.username.empty()) (void)prof_->Observe("username", info.username);
    }
    (info.suspicious ? suspicious : others).push_back(std::move(info));
  }
  {
    std::lock_guard lock(mu_);
    prevPIDs_ = std::move(seen_pids);
  }

  std::sort(others.begin(), others.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
    return a.cpu_percent > b.cpu_percent;
  });
  size_t room = kMaxListed > suspicious.size() ? kMaxListed - suspicious.size() : 0;
  size_t keep = std::min(room, others.size());
  auto listed = ucef::Json::MakeArray();
  for (const auto& p : suspicious) listed.Push(p.ToJson());
  for (size_t i = 0; i < keep; ++i) listed.Push(others[i].ToJson());
  auto [groups, group_count] = anomalousGroups(procs, names);

  auto metrics = ucef::Json::MakeRecord();
  metrics.Add("count", procs.size() + unreadable)
      .Add("running_count", running)
      .Add("total_cpu_percent", total_cpu)
      .Add("total_memory_mb", total_mem)
      .Add("unique_users", users.size())
      .Add("new_process_count", new_processes)
      .Add("new_name_count", new_names)
      .Add("processes", std::move(listed))
      .Add("suspicious_count", suspicious.size());
  if (unreadable > 0) metrics.Add("unreadable_count", unreadable);
  if (group_count > 0) metrics.Add("anomalous_apps", std::move(groups));
  if (keep < others.size()) {
    metrics.Add("truncated", true).Add("omitted_count", others.size() - keep);
  }

  const bool high = !suspicious.empty() || group_count > 0;
  auto ev = ucef::NewEvent(
      ucef::EventType::kProcess, high ? ucef::Severity::kHigh : ucef::Severity::kInfo,
      high ? fmt::format("Processus : {} suspects sur {} — {} apps avec comportement anormal",
                         suspicious.size(), procs.size(), group_count)
           : fmt::format("Processus : {} en cours d'exécution", procs.size()),
      host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(metrics);
  for (const auto& p : suspicious) {
    ev->subjects.push_back(p.exe + "\x1f" + p.name + "\x1f" + p.suspicious_reason);
  }
  if (group_count > 0) ev->subjects.push_back("anomalous_apps");
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
