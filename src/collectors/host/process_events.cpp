#include "collectors/host/process_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/files.h"
#include "base/loss.h"
#include "base/text.h"
#include "collector/cmdline.h"
#include "logger/logger.h"

namespace kesti::collectors {

ucef::Json ProcEvent::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  j.Add("action", Action);
  collector::AddProcessMembers(j, *this);
  if (NameIsNew) j.Add("name_is_new", true);
  if (FromTemp) j.Add("from_temp_dir", true).Add("temp_path", TempPath);
  if (!Masquerade.empty()) {
    j.Add("masquerade", Masquerade).Add("mitre_technique", "T1036.005");
  }
  if (Shell) {
    auto s = ucef::Json::MakeRecord().Add("peer", Shell->peer).Add("local", Shell->local);
    if (!Shell->via.empty()) s.Add("via", Shell->via);
    j.Add("socket_shell", std::move(s));
    if (Masquerade.empty()) j.Add("mitre_technique", "T1059.004");
  }
  if (LifetimeMs != 0) j.Add("lifetime_ms", static_cast<long long>(LifetimeMs));
  return j;
}

namespace {

constexpr size_t kEnvironReadMax = 32 * 1024;

int64_t msOf(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

ucef::Json metricsJson(size_t execs, size_t exits, size_t new_names, size_t from_temp,
                       uint64_t lost, const std::vector<ProcEvent>& events) {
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
  if (lost > 0) m.Add("lost_notifications", static_cast<unsigned long long>(lost));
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
    : TickCollector(interval), prof_(std::move(prof)), root_(root), self_(self), users_(root) {
  WithBudget(kDefaultPerSecond);
}

ProcessEventsCollector& ProcessEventsCollector::WithBudget(int64_t per_second) {
  const double seconds = std::chrono::duration<double>(Interval()).count();
  const double entries = std::ceil(static_cast<double>(std::max<int64_t>(per_second, 1)) * seconds);
  std::lock_guard lock(mu_);
  per_poll_ = std::max(kMaxEvents, static_cast<size_t>(std::min(entries, 1e7)));
  held_ = std::max(kMaxHeld, per_poll_);
  return *this;
}

ProcessEventsCollector& ProcessEventsCollector::WithProcessRegistry(
    std::shared_ptr<collector::ProcRegistry> reg) {
  procReg_ = std::move(reg);
  return *this;
}

ProcessEventsCollector& ProcessEventsCollector::WithSource(
    const std::shared_ptr<kernel::ProcessSource>& source) {
  if (!source || !source->Live()) {
    SetSource("/proc polling");
    return *this;
  }
  SetSource(source->Description());
  {
    std::lock_guard lock(mu_);
    live_ = true;
  }
  std::weak_ptr<Collector> self = weak_from_this();
  source->Subscribe([self](const std::vector<kernel::ProcessNotice>& notices, uint64_t lost) {
    if (auto c = self.lock()) static_cast<ProcessEventsCollector&>(*c).onNotices(notices, lost);
  });
  return *this;
}

ProcEvent ProcessEventsCollector::startEvent(int32_t pid, int32_t ppid, std::string name,
                                             const sysinfo::Process* p, const NameMap& names,
                                             const collector::PidMap& parents,
                                             collector::PidMap& roots, int64_t create_ms,
                                             const std::optional<std::string>& env) {
  ProcEvent e;
  e.Action = "exec";
  e.pid = pid;
  e.ppid = ppid;
  e.causal_root_pid = collector::ComputeCausalRoot(pid, parents, &roots);
  e.name = std::move(name);
  e.ancestry = Ancestry(ppid, names, parents);
  if (p) {
    e.exe = p->exe;
    // A name cut by the kernel is made whole from the program or script it was cut from; it
    // is never replaced by the interpreter's.
    e.name = FullProcessName(e.name, p->exe, p->cmdline);
    if (p->uid_known) e.username = users_.Name(p->uid);
    e.cmdline = collector::ReportedCmdline(p->cmdline);
  }
  if (prof_ && !e.name.empty() && prof_->Observe("process_name", base::ToLower(e.name)).IsNew) {
    e.NameIsNew = true;
  }
  // A script or a preloaded library from a temporary directory counts as much as a binary. The
  // environment the probe read at the exec is this program's; /proc's is read only without it.
  std::string preload;
  if (p) {
    if (env) {
      preload = PreloadOf(*env);
    } else if (auto read = base::ReadFilePrefix(root_ + "/proc/" + std::to_string(pid) + "/environ",
                                                kEnvironReadMax)) {
      preload = PreloadOf(*read);
    }
    e.TempPath = TempLaunchPath(e.exe, p->cmdline, preload);
  }
  e.FromTemp = !e.TempPath.empty();
  if (p) e.Masquerade = MasqueradeOf(e.name, e.exe, p->cmdline);
  // A shell whose input or output is a TCP connection: a reverse or bind shell.
  if (p && IsInteractiveShell(e.exe, p->cmdline)) {
    const auto parent = names.find(ppid);
    e.Shell = SocketShellOf(root_, pid, e.exe, ppid,
                            parent == names.end() ? std::string_view() : parent->second);
  }
  collector::ProcExec rec;
  static_cast<collector::ProcessIdentity&>(rec) = e;
  rec.NameIsNew = e.NameIsNew;
  rec.FromTemp = e.FromTemp;
  rec.At = execTime(create_ms);
  collector::Record(procReg_.get(), std::move(rec));
  return e;
}

void ProcessEventsCollector::onNotices(const std::vector<kernel::ProcessNotice>& notices,
                                       uint64_t lost) {
  std::lock_guard lock(mu_);
  announced_.lost += lost;
  // Before the baseline there is nothing to compare with: what starts is in the first table.
  if (!known_) return;
  collector::PidMap roots;
  for (const auto& n : notices) {
    if (n.kind == kernel::ProcessNotice::Kind::kExit) {
      if (own_.erase(n.pid)) continue;
      collector::RecordExit(procReg_.get(), n.pid, n.at);
      if (announced_.exits.size() < held_) {
        announced_.exits.emplace_back(n.pid, n.at);
      } else {
        ++announced_.exits_unheld;
      }
      continue;
    }
    // The agent and what it runs are not findings.
    if (n.pid == self_ || n.ppid == self_ || own_.count(n.ppid)) {
      own_.insert(n.pid);
      continue;
    }
    parents_[n.pid] = n.ppid;
    if (!n.name.empty()) names_[n.pid] = base::ToLower(n.name);
    sysinfo::Process p;
    p.exe = n.exe;
    p.cmdline = n.argv;
    p.uid = n.uid;
    p.uid_known = n.uid_known;
    ProcEvent e =
        startEvent(n.pid, n.ppid, n.name, &p, names_, parents_, roots, n.create_ms, n.env);
    // Every exec is listed, but a process is counted once: a shell that becomes another program
    // is still one start.
    if (!announced_.started.count(n.pid) && !(known_ && known_->count(n.pid))) {
      ++announced_.start_count;
    }
    announced_.started[n.pid] = {e.name, n.ppid, "", n.create_ms};
    // A start that raises an alert is held past the bound (up to twice it), never shed.
    if (announced_.starts.size() < held_ || (e.Alert() && announced_.starts.size() < 2 * held_)) {
      announced_.starts.push_back(std::move(e));
    } else {
      ++announced_.starts_unheld;
    }
  }
}

// What the table shows that no announcement did (everything when the kernel announces nothing,
// and what the announcements missed), as starts added to those held, counted in execs.
void ProcessEventsCollector::addUnannounced(const collector::procTable& table,
                                            const Snapshot& current, const Snapshot& known,
                                            size_t held, Announced& announced,
                                            collector::PidMap& roots,
                                            std::vector<ProcEvent>& starts, size_t& execs) {
  std::vector<int32_t> appeared;
  for (const auto& [pid, snap] : current) {
    if (!known.count(pid) && !announced.started.count(pid)) appeared.push_back(pid);
  }
  std::sort(appeared.begin(), appeared.end());
  for (int32_t pid : appeared) {
    if (InAgentTree(pid, table.ppidByPID, self_)) continue;
    const auto& snap = current.at(pid);
    auto p = sysinfo::ReadProcess(root_, pid);
    ProcEvent e = startEvent(pid, snap.ppid, snap.name, p ? &*p : nullptr, table.nameByPID,
                             table.ppidByPID, roots, snap.createTime);
    ++execs;
    if (starts.size() < held || (e.Alert() && starts.size() < 2 * held)) {
      starts.push_back(std::move(e));
    } else {
      ++announced.starts_unheld;
    }
  }
}

// The exits since the previous poll: those announced (of processes known from a table or an
// announced start: a fork that never ran a program of its own is no process start), then those
// of known processes gone from the table.
std::vector<ProcEvent> ProcessEventsCollector::exitsSince(const Snapshot& current,
                                                          const Snapshot& known,
                                                          const Announced& announced,
                                                          base::Time now) {
  std::vector<ProcEvent> exits;
  std::unordered_set<int32_t> exited;
  auto exit_event = [&](int32_t pid, const collector::procSnapshot& snap, base::Time at) {
    ProcEvent e;
    e.Action = "exit";
    e.pid = pid;
    e.name = snap.name;
    e.ppid = snap.ppid;
    if (snap.createTime > 0) e.LifetimeMs = std::max<int64_t>(msOf(at) - snap.createTime, 1);
    exits.push_back(std::move(e));
  };
  for (const auto& [pid, at] : announced.exits) {
    const collector::procSnapshot* snap = nullptr;
    if (auto s = announced.started.find(pid); s != announced.started.end()) {
      snap = &s->second;
    } else if (auto k = known.find(pid); k != known.end()) {
      snap = &k->second;
    }
    if (!snap || !exited.insert(pid).second) continue;
    exit_event(pid, *snap, at);
  }
  std::vector<int32_t> ended;
  for (const auto& [pid, snap] : known) {
    if (!current.count(pid) && !exited.count(pid)) ended.push_back(pid);
  }
  std::sort(ended.begin(), ended.end());
  collector::PidMap known_parents;
  for (const auto& [pid, snap] : known) known_parents[pid] = snap.ppid;
  for (int32_t pid : ended) {
    if (InAgentTree(pid, known_parents, self_)) continue;
    collector::RecordExit(procReg_.get(), pid, now);
    exit_event(pid, known.at(pid), now);
  }
  return exits;
}

// The poll's event and its continuation parts: within the cap, the starts that raised an alert
// (from temporary directories, masquerading) first, then names new here, then the other starts,
// then the exits; beyond the budget INFO entries are shed, never a start that raised an alert.
collector::result ProcessEventsCollector::pollEvents(std::vector<ProcEvent> starts,
                                                     std::vector<ProcEvent> exits, size_t execs,
                                                     size_t per_poll, const Announced& announced,
                                                     const ucef::HostInfo& host) {
  size_t new_names = 0, from_temp = 0, masquerades = 0, shells = 0, alerts = 0;
  for (const auto& e : starts) {
    new_names += e.NameIsNew;
    from_temp += e.FromTemp;
    masquerades += !e.Masquerade.empty();
    shells += e.Shell.has_value();
    alerts += e.Alert();
  }
  std::stable_partition(starts.begin(), starts.end(), [](const ProcEvent& e) { return e.Alert(); });
  auto rest =
      std::find_if(starts.begin(), starts.end(), [](const ProcEvent& e) { return !e.Alert(); });
  std::stable_partition(rest, starts.end(), [](const ProcEvent& e) { return e.NameIsNew; });
  const size_t exit_count = exits.size() + announced.exits_unheld;
  std::vector<ProcEvent> entries = std::move(starts);
  entries.reserve(entries.size() + exits.size());
  for (auto& e : exits) entries.push_back(std::move(e));
  const size_t keep = std::max<size_t>(per_poll, alerts);
  const size_t shed = entries.size() > keep ? entries.size() - keep : 0;
  entries.resize(entries.size() - shed);
  const size_t unlisted = shed + announced.starts_unheld + announced.exits_unheld;
  base::Losses().Add("over_budget", "processevents", unlisted);

  const size_t parts = std::max<size_t>(1, (entries.size() + kMaxEvents - 1) / kMaxEvents);
  auto details = [&](size_t part) {
    const auto from = entries.begin() + static_cast<ptrdiff_t>(part * kMaxEvents);
    const auto to = part + 1 == parts ? entries.end() : from + static_cast<ptrdiff_t>(kMaxEvents);
    auto d = metricsJson(
        execs, exit_count, new_names, from_temp, announced.lost,
        std::vector<ProcEvent>(std::make_move_iterator(from), std::make_move_iterator(to)));
    if (masquerades > 0) d.Add("masquerade_count", masquerades);
    if (shells > 0) d.Add("socket_shell_count", shells);
    if (unlisted > 0) d.Add("unlisted_count", unlisted);
    if (parts > 1) d.Add("part", part + 1).Add("parts", parts);
    return d;
  };
  auto alert_in = [&](size_t part) {
    const size_t from = part * kMaxEvents;
    return from < alerts;  // the starts that raised an alert lead the list
  };
  // What the part's alerts are about: the program or script from a temporary directory, the
  // program posing as another.
  auto subjects = [&](size_t part) {
    std::vector<std::string> out;
    for (size_t i = part * kMaxEvents; i < std::min(alerts, (part + 1) * kMaxEvents); ++i) {
      const auto& e = entries[i];
      if (e.FromTemp) out.push_back("temp\x1f" + e.TempPath);
      if (!e.Masquerade.empty()) out.push_back("masquerade\x1f" + e.exe + "\x1f" + e.name);
      if (e.Shell) out.push_back("socket_shell\x1f" + e.exe + "\x1f" + e.Shell->peer);
    }
    return out;
  };
  const bool high = alerts > 0;
  auto ev = ucef::NewEvent(
      ucef::EventType::kProcess, high ? ucef::Severity::kHigh : ucef::Severity::kInfo,
      shells > 0 ? fmt::format("ProcessEvents HIGH: {} shell(s) servi(s) par une connexion "
                               "réseau (T1059.004)",
                               shells)
      : from_temp > 0
          ? fmt::format("ProcessEvents HIGH: {} process exécuté(s) depuis un répertoire "
                        "temporaire (dropper probable)",
                        from_temp)
      : masquerades > 0
          ? fmt::format("ProcessEvents HIGH: {} processus déguisé(s) en programme système "
                        "(T1036.005)",
                        masquerades)
          : fmt::format("ProcessEvents: {} exec, {} exit", execs, exit_count),
      host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  std::vector<ucef::EventPtr> more;
  more.reserve(parts - 1);
  for (size_t part = 1; part < parts; ++part) {
    auto next = ucef::NewEvent(ucef::EventType::kProcess,
                               alert_in(part) ? ucef::Severity::kHigh : ucef::Severity::kInfo,
                               fmt::format("ProcessEvents: suite {}/{} ({} exec, {} exit)",
                                           part + 1, parts, execs, exit_count),
                               host);
    next->anomaly_category = ucef::AnomalyCategory::kBehavioral;
    next->subjects = subjects(part);
    next->details = details(part);
    more.push_back(std::move(next));
  }
  ev->subjects = subjects(0);
  ev->details = details(0);
  return {ev, std::nullopt, std::move(more)};
}

collector::result ProcessEventsCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  auto table = collector::buildProcTable(root_);
  if (!table) return {nullptr, table.error()};
  size_t held, per_poll;
  auto current = std::make_shared<const Snapshot>(std::move(table->current));
  std::shared_ptr<const Snapshot> known;
  Announced announced;
  bool report_loss = false;
  {
    std::lock_guard lock(mu_);
    known = known_;
    announced = std::move(announced_);
    announced_ = {};
    held = held_;
    per_poll = per_poll_;
    if (!known || known->empty()) known_ = current;
    names_ = table->nameByPID;
    parents_ = table->ppidByPID;
    own_.clear();
    for (const auto& [pid, snap] : *current) {
      if (InAgentTree(pid, table->ppidByPID, self_)) own_.insert(pid);
    }
    report_loss = announced.lost > 0 && !losing_;
    losing_ = announced.lost > 0;
  }
  if (!known || known->empty()) {
    auto ev = ucef::NewEvent(
        ucef::EventType::kProcess, ucef::Severity::kInfo,
        fmt::format("ProcessEvents: baseline initialisée ({} processus)", current->size()), host);
    ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
    ev->details = metricsJson(0, 0, 0, 0, 0, {});
    return {ev, std::nullopt};
  }
  if (report_loss) {
    logger::Warnf("[processevents] {} kernel notifications lost, reconciled with /proc",
                  announced.lost);
  }

  const base::Time now = std::chrono::system_clock::now();
  collector::PidMap roots;
  roots.reserve(64);
  std::vector<ProcEvent> starts = std::move(announced.starts);
  size_t execs = announced.start_count;

  addUnannounced(*table, *current, *known, held, announced, roots, starts, execs);
  std::vector<ProcEvent> exits = exitsSince(*current, *known, announced, now);
  {
    std::lock_guard lock(mu_);
    known_ = current;
  }

  return pollEvents(std::move(starts), std::move(exits), execs, per_poll, announced, host);
}

}  // namespace kesti::collectors
