#include "collector/registry.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/text.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collector {

namespace {
using namespace std::chrono_literals;
constexpr auto kRankWindow = 30s;
base::Time systemNow() { return std::chrono::system_clock::now(); }
}  // namespace

ProcRegistry::ProcRegistry(base::Duration window, size_t max, NowFn now)
    : window_(window), max_(max), now_(now ? std::move(now) : systemNow) {}

void ProcRegistry::pruneLocked(base::Time now) {
  const base::Time cutoff = now - window_;
  // Only the leading run of stale entries goes: a stale entry behind a fresh one waits for its
  // turn at the head (readers filter by time anyway).
  while (!execs_.empty() && execs_.front().At < cutoff) execs_.pop_front();
  while (execs_.size() > max_) execs_.pop_front();
  // Oldest exits first, so that pruning costs only what it removes.
  while (!exits_by_time_.empty() && exits_by_time_.begin()->first < cutoff) {
    auto [at, pid] = *exits_by_time_.begin();
    exits_by_time_.erase(exits_by_time_.begin());
    if (auto it = exits_.find(pid); it != exits_.end() && it->second == at) exits_.erase(it);
  }
}

void ProcRegistry::fillExitLocked(ProcExec& e) const {
  if (auto it = exits_.find(e.pid); it != exits_.end()) e.ExitedAt = it->second;
}

void ProcRegistry::Record(ProcExec exec) {
  base::Time now = now_();
  if (exec.At == base::Time{}) exec.At = now;
  exec.ExitedAt = {};
  std::lock_guard lock(mu_);
  for (auto it = execs_.rbegin(); it != execs_.rend(); ++it) {
    if (it->pid != exec.pid) continue;
    if (it->At != exec.At) break;  // an earlier process under the same PID
    std::vector<std::string> previous = std::move(it->PreviousExes);
    if (!it->exe.empty() && it->exe != exec.exe) previous.push_back(std::move(it->exe));
    if (previous.size() > ProcExec::kPreviousMax) {
      previous.erase(
          previous.begin(),
          previous.begin() + static_cast<std::ptrdiff_t>(previous.size() - ProcExec::kPreviousMax));
    }
    exec.PreviousExes = std::move(previous);
    // What made the process suspect stays with it.
    exec.FromTemp = exec.FromTemp || it->FromTemp;
    exec.NameIsNew = exec.NameIsNew || it->NameIsNew;
    *it = std::move(exec);
    pruneLocked(now);
    return;
  }
  execs_.push_back(std::move(exec));
  pruneLocked(now);
}

void ProcRegistry::RecordExit(int32_t pid, base::Time at) {
  base::Time now = now_();
  if (at == base::Time{}) at = now;
  std::lock_guard lock(mu_);
  exits_[pid] = at;
  exits_by_time_.emplace(at, pid);
  pruneLocked(now);
}

std::vector<ProcExec> ProcRegistry::Since(base::Time t) {
  std::vector<ProcExec> out;
  {
    std::lock_guard lock(mu_);
    pruneLocked(now_());
    for (const auto& e : execs_) {
      if (e.At < t) continue;
      out.push_back(e);
      fillExitLocked(out.back());
    }
  }
  // Newest start first; entries recorded in start order stay in reverse recording order.
  std::reverse(out.begin(), out.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const ProcExec& a, const ProcExec& b) { return a.At > b.At; });
  return out;
}

std::optional<ProcExec> ProcRegistry::ByPID(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::lock_guard lock(mu_);
  for (auto it = execs_.rbegin(); it != execs_.rend(); ++it) {
    if (it->pid != pid) continue;
    ProcExec e = *it;
    fillExitLocked(e);
    return e;
  }
  return std::nullopt;
}

void Record(ProcRegistry* r, ProcExec exec) {
  if (r) r->Record(std::move(exec));
}
void RecordExit(ProcRegistry* r, int32_t pid, base::Time at) {
  if (r) r->RecordExit(pid, at);
}
std::vector<ProcExec> Since(ProcRegistry* r, base::Time t) {
  return r ? r->Since(t) : std::vector<ProcExec>{};
}
std::optional<ProcExec> ByPID(ProcRegistry* r, int32_t pid) {
  return r ? r->ByPID(pid) : std::nullopt;
}

void AddProcessMembers(ucef::Json& record, const ProcessIdentity& p) {
  record.Add("pid", p.pid);
  if (p.ppid != 0) record.Add("ppid", p.ppid);
  if (p.causal_root_pid != 0) record.Add("causal_root_pid", p.causal_root_pid);
  record.Add("name", p.name);
  if (!p.exe.empty()) record.Add("exe", p.exe);
  if (!p.cmdline.empty()) record.Add("cmdline", p.cmdline);
  if (!p.username.empty()) record.Add("username", p.username);
  if (!p.ancestry.empty()) record.Add("ancestry", p.ancestry);
}

ucef::Json ProcessCandidate::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  AddProcessMembers(j, *this);
  if (!PreviousExes.empty()) j.Add("previous_exes", PreviousExes);
  j.Add("age_ms", static_cast<long long>(AgeMs));
  j.Add("reasons", Reasons);
  j.Add("score", Score);
  return j;
}

std::vector<ProcessCandidate> rankProcessCandidates(const std::vector<ProcExec>& entries,
                                                    base::Time write_time, int limit,
                                                    const std::string& path) {
  std::string base_name;
  if (!path.empty()) {
    size_t slash = path.find_last_of('/');
    base_name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  std::vector<ProcessCandidate> out;
  std::unordered_set<int32_t> ranked;
  for (const auto& e : entries) {
    if (e.name.empty() && e.cmdline.empty()) continue;
    if (!ranked.insert(e.pid).second) continue;  // its newest start only
    base::Duration age = std::max(write_time - e.At, base::Duration::zero());
    if (age > kRankWindow) continue;
    ProcessCandidate c;
    c.Score = 1.0 - std::chrono::duration<double>(age).count() / 30.0;
    c.Reasons.push_back("a démarré " + humanizeAge(age) + " avant l'écriture");
    if (e.FromTemp) {
      c.Reasons.emplace_back("binaire lancé depuis un dossier temporaire");
      c.Score += 0.6;
    }
    if (e.NameIsNew) {
      c.Reasons.emplace_back("nom de processus jamais observé sur cette machine");
      c.Score += 0.5;
    }
    if (e.ExitedAt != base::Time{} && e.ExitedAt < write_time) {
      c.Reasons.emplace_back("déjà terminé au moment de l'écriture");
      c.Score -= 0.8;
    }
    if (!base_name.empty() && !e.cmdline.empty() &&
        e.cmdline.find(base_name) != std::string::npos) {
      c.Reasons.emplace_back("sa ligne de commande nomme le fichier écrit");
      c.Score += 3.0;
    }
    static_cast<ProcessIdentity&>(c) = e;
    c.PreviousExes = e.PreviousExes;
    c.AgeMs = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ProcessCandidate& a, const ProcessCandidate& b) {
                     if (a.Score != b.Score) return a.Score > b.Score;
                     return a.AgeMs < b.AgeMs;
                   });
  if (limit < 1) limit = 5;
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

std::optional<int32_t> dominantCausalRoot(const std::vector<ProcessCandidate>& candidates) {
  std::map<int32_t, int> count;  // ordered: on a tie the smaller PID wins
  int total = 0;
  for (const auto& c : candidates) {
    if (c.causal_root_pid == 0) continue;
    ++count[c.causal_root_pid];
    ++total;
  }
  if (total == 0) return std::nullopt;
  auto best = count.begin();
  for (auto it = count.begin(); it != count.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  if (2 * best->second > total) return best->first;
  return std::nullopt;
}

int32_t ComputeCausalRoot(int32_t pid, const PidMap& parents, PidMap* cache) {
  if (pid <= 1) return pid;
  std::vector<int32_t> walk;
  std::unordered_set<int32_t> seen;
  int32_t cur = pid, root = pid;
  for (;;) {
    if (cache) {
      if (auto hit = cache->find(cur); hit != cache->end()) {
        root = hit->second;
        break;
      }
    }
    auto parent = parents.find(cur);
    root = cur;
    if (parent == parents.end() || parent->second <= 1) break;
    walk.push_back(cur);
    seen.insert(cur);
    if (seen.count(parent->second)) break;  // a loop: cur is as high as the walk can trust
    cur = parent->second;
  }
  if (cache) {
    for (int32_t p : walk) (*cache)[p] = root;
  }
  return root;
}

std::string humanizeAge(base::Duration d) {
  if (d < 1s) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
  }
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

base::Result<procTable> buildProcTable(const std::string& root) {
  auto pids = sysinfo::ListPids(root);
  if (!pids) return pids.error();
  const int64_t boot = sysinfo::BootTimeMs(root).value_or(0);
  procTable t;
  t.current.reserve(pids->size());
  t.nameByPID.reserve(pids->size());
  t.ppidByPID.reserve(pids->size());
  for (pid_t pid : *pids) {
    // A process that is gone by now is left out: it would show as a nameless start, then exit.
    auto p = sysinfo::ReadProcessStat(root, pid);
    if (!p) continue;
    procSnapshot s;
    s.name = p->name;
    s.ppid = p->ppid;
    s.createTime = sysinfo::CreateTimeMs(boot, p->start_ticks);
    if (!s.name.empty()) t.nameByPID[pid] = base::ToLower(s.name);
    t.ppidByPID[pid] = s.ppid;
    t.current[pid] = std::move(s);
  }
  return t;
}

}  // namespace kesti::collector
