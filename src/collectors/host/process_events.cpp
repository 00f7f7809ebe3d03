#include "collectors/host/process_events.h"

#include <fmt/format.h>

#include <algorithm>

#include "collector/cmdline.h"

namespace kesti::collectors {

namespace {

struct ProcEvent {
  std::string Action;
  int32_t PID = 0, PPID = 0, CausalRootPID = 0;
  std::string Name, Exe, CmdLine, Username;
  std::vector<std::string> Ancestry;
  bool NameIsNew = false, FromTemp = false;
  int64_t LifetimeMs = 0;

  ucef::Json ToJson() const {
    auto j = ucef::Json::MakeRecord();
    j.Add("action", Action).Add("pid", PID);
    if (PPID != 0) j.Add("ppid", PPID);
    if (CausalRootPID != 0) j.Add("causal_root_pid", CausalRootPID);
    j.Add("name", Name);
    if (!Exe.empty()) j.Add("exe", Exe);
    if (!CmdLine.empty()) j.Add("cmdline", CmdLine);
    if (!Username.empty()) j.Add("username", Username);
    if (!Ancestry.empty()) j.Add("ancestry", Ancestry);
    if (NameIsNew) j.Add("name_is_new", true);
    if (FromTemp) j.Add("from_temp_dir", true);
    if (LifetimeMs != 0) j.Add("lifetime_ms", static_cast<long long>(LifetimeMs));
    return j;
  }
};

// The kernel keeps 15 bytes of a name: one that long may have been cut.
constexpr size_t kNameCut = 15;

std::string lastElement(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ucef::Json metricsJson(size_t execs, size_t exits, size_t new_names, size_t from_temp,
                       const std::vector<ProcEvent>& events) {
  auto m = ucef::Json::MakeRecord();
  m.Add("exec_count", execs)
      .Add("exit_count", exits)
      .Add("new_name_count", new_names)
      .Add("from_temp_count", from_temp);
  if (events.empty()) {
    m.Add("events", nullptr);
  } else {
    auto list = ucef::Json::MakeArray();
    for (const auto& e : events) list.Push(e.ToJson());
    m.Add("events", std::move(list));
  }
  return m;
}

}  // namespace

base::Time execTime(int64_t create_ms) {
  if (create_ms <= 0) return std::chrono::system_clock::now();
  return base::Time{std::chrono::milliseconds(create_ms)};
}

ProcessEventsCollector::ProcessEventsCollector(base::Duration interval,
                                               std::shared_ptr<profile::Profile> prof,
                                               std::string root, pid_t self)
    : TickCollector(interval), prof_(std::move(prof)), root_(root), self_(self), users_(root) {}

ProcessEventsCollector& ProcessEventsCollector::WithProcessRegistry(
    std::shared_ptr<collector::ProcRegistry> reg) {
  procReg_ = std::move(reg);
  return *this;
}

collector::result ProcessEventsCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  auto table = collector::buildProcTable(root_);
  if (!table) return {nullptr, table.error()};
  auto current = std::make_shared<const Snapshot>(std::move(table->current));
  std::shared_ptr<const Snapshot> known;
  {
    std::lock_guard lock(mu_);
    known = known_;
    if (!known || known->empty()) known_ = current;
  }
  if (!known || known->empty()) {
    auto ev = ucef::NewEvent(
        ucef::EventType::kProcess, ucef::Severity::kInfo,
        fmt::format("ProcessEvents: baseline initialisée ({} processus)", current->size()), host);
    ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
    ev->details = metricsJson(0, 0, 0, 0, {});
    return {ev, std::nullopt};
  }

  const base::Time now = std::chrono::system_clock::now();
  collector::PidMap roots;
  roots.reserve(64);
  std::vector<ProcEvent> events;
  size_t execs = 0, exits = 0, new_names = 0, from_temp = 0;

  std::vector<int32_t> started;
  for (const auto& [pid, snap] : *current) {
    if (!known->count(pid)) started.push_back(pid);
  }
  std::sort(started.begin(), started.end());
  for (int32_t pid : started) {
    const auto& snap = current->at(pid);
    // The agent and what it runs are not findings.
    if (InAgentTree(pid, table->ppidByPID, self_)) continue;
    ProcEvent e;
    e.Action = "exec";
    e.PID = pid;
    e.PPID = snap.ppid;
    e.CausalRootPID = collector::ComputeCausalRoot(pid, table->ppidByPID, &roots);
    e.Name = snap.name;
    e.Username = snap.username;
    e.Ancestry = Ancestry(snap.ppid, table->nameByPID, table->ppidByPID);
    if (auto p = sysinfo::ReadProcess(root_, pid)) {
      if (!p->exe.empty()) {
        e.Exe = p->exe;
        std::string last = lastElement(p->exe);
        if (e.Name.size() >= kNameCut && !last.empty() && last != "." && last != "/") {
          e.Name = last;
        }
      }
      if (p->uid_known) e.Username = users_.Name(p->uid);
      e.CmdLine = collector::ReportedCmdline(p->cmdline);
    }
    if (prof_ && !e.Name.empty() && prof_->Observe("process_name", base::ToLower(e.Name)).IsNew) {
      e.NameIsNew = true;
      ++new_names;
    }
    if (!e.Exe.empty() && !TempDirMarker(base::ToLower(e.Exe)).empty()) {
      e.FromTemp = true;
      ++from_temp;
    }
    collector::ProcExec rec;
    rec.PID = e.PID;
    rec.PPID = e.PPID;
    rec.CausalRootPID = e.CausalRootPID;
    rec.Name = e.Name;
    rec.Exe = e.Exe;
    rec.CmdLine = e.CmdLine;
    rec.Username = e.Username;
    rec.Ancestry = e.Ancestry;
    rec.NameIsNew = e.NameIsNew;
    rec.FromTemp = e.FromTemp;
    rec.At = execTime(snap.createTime);
    collector::Record(procReg_.get(), std::move(rec));
    ++execs;
    if (events.size() < kMaxEvents) events.push_back(std::move(e));
  }

  collector::PidMap known_parents;
  known_parents.reserve(known->size());
  for (const auto& [pid, snap] : *known) known_parents[pid] = snap.ppid;
  std::vector<int32_t> ended;
  for (const auto& [pid, snap] : *known) {
    if (!current->count(pid)) ended.push_back(pid);
  }
  std::sort(ended.begin(), ended.end());
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  for (int32_t pid : ended) {
    if (InAgentTree(pid, known_parents, self_)) continue;
    const auto& snap = known->at(pid);
    collector::RecordExit(procReg_.get(), pid, std::chrono::system_clock::now());
    ProcEvent e;
    e.Action = "exit";
    e.PID = pid;
    e.Name = snap.name;
    e.PPID = snap.ppid;
    if (snap.createTime > 0) e.LifetimeMs = now_ms - snap.createTime;
    ++exits;
    if (events.size() < kMaxEvents) events.push_back(std::move(e));
  }
  {
    std::lock_guard lock(mu_);
    known_ = current;
  }

  const bool high = from_temp > 0;
  auto ev = ucef::NewEvent(
      ucef::EventType::kProcess, high ? ucef::Severity::kHigh : ucef::Severity::kInfo,
      high ? fmt::format("ProcessEvents HIGH: {} process exécuté(s) depuis un répertoire "
                         "temporaire (dropper probable)",
                         from_temp)
           : fmt::format("ProcessEvents: {} exec, {} exit", execs, exits),
      host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = metricsJson(execs, exits, new_names, from_temp, events);
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
