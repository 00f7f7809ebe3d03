#include "collectors/files/change_analysis.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/loss.h"
#include "base/text.h"
#include "collectors/host/process_facts.h"
#include "logger/logger.h"

namespace kesti::collectors {

namespace {

using namespace std::chrono_literals;

struct SensitiveRow {
  std::string_view pattern;
  bool prefix;
  std::string_view label, technique, tactic;
  bool high;
};

constexpr SensitiveRow kSensitive[] = {
    {"/system32/drivers/etc/hosts", false, "détournement de résolution DNS (hosts)", "T1565.001",
     "impact", true},
    {"/system32/config/sam", false, "ruche SAM — vol d'identifiants", "T1003.002",
     "credential_access", true},
    {"/system32/config/system", false, "ruche SYSTEM — vol d'identifiants", "T1003.002",
     "credential_access", true},
    {"/system32/config", false, "ruches de registre", "T1003.002", "credential_access", true},
    {"/system32/tasks", false, "tâche planifiée", "T1053.005", "persistence", true},
    {"/start menu/programs/startup", false, "dossier de démarrage automatique", "T1547.001",
     "persistence", true},
    {"/system32/wbem/repository", false, "abonnement WMI (persistance)", "T1546.003", "persistence",
     true},
    {"/system32/drivers/", false, "pilote système", "T1543.003", "persistence", true},
    {"/windowspowershell/", false, "profil PowerShell", "T1546.013", "persistence", true},
    {"/documents/powershell/", false, "profil PowerShell 7", "T1546.013", "persistence", true},
    {"/microsoft/word/startup", false, "démarrage Office", "T1137", "persistence", true},
    {"/microsoft/templates", false, "modèle Office", "T1137.001", "persistence", false},
    {"/etc/ld.so.preload", true, "préchargement de bibliothèque", "T1574.006", "persistence", true},
    {"/etc/ld.so.conf.d", true, "configuration de chargement de bibliothèques", "T1574.006",
     "persistence", true},
    {"/etc/sudoers", true, "règle sudo (élévation)", "T1548.003", "privilege_escalation", true},
    // Writes to the account files change accounts; reading them is what dumps credentials.
    {"/etc/shadow", true, "base de mots de passe", "T1098", "persistence", true},
    {"/etc/gshadow", true, "mots de passe des groupes", "T1098", "persistence", true},
    {"/etc/passwd", true, "comptes locaux", "T1098", "persistence", true},
    {"/etc/group", true, "groupes locaux", "T1098", "persistence", true},
    {"/etc/systemd/system", true, "service systemd", "T1543.002", "persistence", true},
    {"/lib/systemd/system", true, "service systemd", "T1543.002", "persistence", true},
    {"/usr/lib/systemd/system", true, "service systemd", "T1543.002", "persistence", true},
    {"/etc/cron", true, "tâche cron", "T1053.003", "persistence", true},
    {"/var/spool/cron", true, "tâche cron", "T1053.003", "persistence", true},
    {"/etc/init.d", true, "script d'init", "T1037", "persistence", true},
    {"/etc/rc.local", true, "script de démarrage", "T1037.004", "persistence", true},
    {"/.ssh/authorized_keys", false, "clé SSH autorisée", "T1098.004", "persistence", true},
    {"/.bashrc", false, "initialisation de shell", "T1546.004", "persistence", false},
    {"/.bash_profile", false, "initialisation de shell", "T1546.004", "persistence", false},
    {"/.zshrc", false, "initialisation de shell", "T1546.004", "persistence", false},
    {"/.profile", false, "initialisation de shell", "T1546.004", "persistence", false},
    {"/etc/profile", true, "initialisation de shell (tous les comptes)", "T1546.004", "persistence",
     true},
    {"/etc/bash.bashrc", true, "initialisation de shell (tous les comptes)", "T1546.004",
     "persistence", true},
    {"/usr/local/bin/", true, "binaire local remplacé", "T1036", "defense_evasion", false},
    {"/library/launchdaemons", false, "démon de lancement", "T1543.004", "persistence", true},
    {"/library/launchagents", false, "agent de lancement", "T1543.001", "persistence", true},
    {"/library/startupitems", false, "élément de démarrage", "T1037", "persistence", true},
    {"/usr/lib/cron/tabs", true, "tâche cron", "T1053.003", "persistence", true},
};

// Programs that fetch files from elsewhere: the tools of an ingress transfer.
bool isDownloader(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "curl", "wget", "wget2", "aria2c", "axel", "lftp",   "ftp",   "tftp",         "tnftp",
      "scp",  "sftp", "rsync", "nc",     "ncat", "netcat", "socat", "lwp-download", "fetch"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool isDownloader(const collector::ProcessIdentity& p) {
  return isDownloader(base::ToLower(p.name)) || isDownloader(base::BaseName(p.exe));
}

bool inTemporaryDir(std::string_view path) { return !TempDirMarker(base::ToLower(path)).empty(); }

// A shell's history file, by its name.
bool isShellHistory(std::string_view path) {
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  return name == ".bash_history" || name == ".zsh_history" || name == ".sh_history" ||
         name == ".history";
}

// How a change wiped a history file: removed, emptied, or replaced by a link to /dev/null; ""
// for the shell's own saves (a write that leaves it with lines, a new file).
std::string historyWipe(const std::string& path, const std::string& op) {
  if (op == "delete") return "removed";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) {
    char target[64];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == "/dev/null") {
      return "replaced by a link to /dev/null";
    }
    return "";
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0 && op == "write") return "emptied";
  return "";
}

const std::set<std::string, std::less<>>& highChurn() {
  static const std::set<std::string, std::less<>> names = {
      "node_modules",  ".git",        ".cache",      "caches",   "cache",       "dist",
      "build",         "target",      "out",         "obj",      "__pycache__", ".venv",
      "venv",          "vendor",      ".next",       ".nuxt",    ".turbo",      ".parcel-cache",
      ".svelte-kit",   ".gradle",     ".m2",         "go-build", "pkg",         ".terraform",
      ".pytest_cache", ".mypy_cache", ".ruff_cache", ".idea",    ".vscode",     "deriveddata"};
  return names;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

constexpr size_t kMaxListed = 200;  // items of one list in a ransomware alert

ucef::Json eventList(const std::vector<FSEvent>& events) {
  auto list = ucef::Json::MakeArray();
  for (const auto& e : events) list.Push(e.ToJson());
  return list;
}

// The details of the three ransomware alerts. Each list is cut (the latest changes, the first
// extensions and notes are kept) so that an alert over a storm stays far under the broker's limit
// of a message; the counts stay exact and what was cut is said.
ucef::Json ransomwareSignal(std::string_view type, size_t affected, int64_t window,
                            const std::vector<std::string>& extensions,
                            const std::vector<std::string>& notes,
                            const std::vector<FSEvent>& recent) {
  auto j = ucef::Json::MakeRecord();
  j.Add("signal_type", type)
      .Add("affected_files", affected)
      .Add("time_window_sec", static_cast<long long>(window));
  auto capped = [&j](const char* key, const std::vector<std::string>& list) {
    if (list.size() <= kMaxListed) return ucef::Json(list);
    j.Add(std::string(key) + "_truncated", static_cast<int64_t>(list.size() - kMaxListed));
    return ucef::Json(std::vector<std::string>(list.begin(), list.begin() + kMaxListed));
  };
  j.Add("extensions_seen",
        extensions.empty() ? ucef::Json() : capped("extensions_seen", extensions));
  if (!notes.empty()) j.Add("ransom_notes", capped("ransom_notes", notes));
  if (!recent.empty()) {
    if (recent.size() > kMaxListed) {
      j.Add("recent_events_truncated", static_cast<int64_t>(recent.size() - kMaxListed));
      j.Add("recent_events",
            eventList(std::vector<FSEvent>(recent.end() - kMaxListed, recent.end())));
    } else {
      j.Add("recent_events", eventList(recent));
    }
  }
  return j;
}

std::mutex lost_mu;
uint64_t lost_alerts = 0;

base::Time systemNow() { return std::chrono::system_clock::now(); }

}  // namespace

ucef::Json FSEvent::ToJson() const {
  return ucef::Json::MakeRecord()
      .Add("path", Path)
      .Add("operation", Operation)
      .Add("extension", Extension)
      .Add("timestamp", base::FormatRFC3339Nano(Timestamp));
}

std::string ProgramKind(std::string_view head) {
  if (head.starts_with("\x7f"
                       "ELF")) {
    return "elf";
  }
  if (head.starts_with("MZ")) return "pe";
  if (head.starts_with("#!")) return "script";
  for (std::string_view m : {"\xfe\xed\xfa\xce", "\xfe\xed\xfa\xcf", "\xce\xfa\xed\xfe",
                             "\xcf\xfa\xed\xfe", "\xca\xfe\xba\xbe"}) {
    if (head.starts_with(m)) return "mach-o";
  }
  return "";
}

bool inDownloadDir(std::string_view path) {
  return path.find("/Downloads/") != std::string_view::npos;
}

std::string normalizeSensitivePath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  p = base::ToLower(p);
  for (std::string_view under : {"/private/etc", "/private/var", "/private/tmp"}) {
    if (p.starts_with(under)) return p.substr(8);
  }
  return p;
}

std::optional<SensitiveMatch> matchSensitivePath(std::string_view path) {
  std::string p = normalizeSensitivePath(path);
  for (const auto& row : kSensitive) {
    bool hit = row.prefix ? p.starts_with(row.pattern) : p.find(row.pattern) != std::string::npos;
    if (hit) return SensitiveMatch{row.label, row.technique, row.tactic, row.high};
  }
  return std::nullopt;
}

std::optional<std::string> accountFileOf(std::string_view path) {
  if (!path.starts_with("/etc/")) return std::nullopt;
  std::string_view name = path.substr(5);
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  // The lock the shadow tools take for every account file goes with the password file.
  if (name == ".pwd.lock") return "/etc/passwd";
  for (std::string_view main : {"passwd", "shadow", "group", "gshadow"}) {
    // passwd- (backup), passwd+ and nshadow (the new copy before its rename), passwd.lock,
    // passwd.<pid> (the lock's link).
    std::string_view rest = name;
    if (rest.size() == main.size() + 1 && rest[0] == 'n' && rest.substr(1) == main)
      return "/etc/" + std::string(main);
    if (!rest.starts_with(main)) continue;
    rest.remove_prefix(main.size());
    if (rest.empty() || rest == "-" || rest == "+" || rest == ".lock" ||
        (rest.size() > 1 && rest[0] == '.' &&
         rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos)) {
      return "/etc/" + std::string(main);
    }
  }
  return std::nullopt;
}

const std::vector<std::string>& credentialFiles() {
  static const std::vector<std::string> files = {
      "/etc/shadow", "/etc/gshadow", "/etc/security/opasswd", "/etc/ssh/ssh_host_*_key"};
  return files;
}

bool mayReadCredentials(std::string_view exe) {
  static const std::set<std::string_view> kDirs = {
      "/usr/bin",        "/usr/sbin", "/bin", "/sbin", "/usr/lib/openssh", "/usr/libexec/openssh",
      "/usr/lib/systemd"};
  static const std::set<std::string_view> kReaders = {
      "login",       "sshd",    "sshd-session", "su",      "sudo",     "passwd",    "chpasswd",
      "unix_chkpwd", "useradd", "usermod",      "userdel", "groupadd", "groupmod",  "groupdel",
      "newusers",    "chage",   "chfn",         "chsh",    "gpasswd",  "chgpasswd", "newgrp",
      "sg",          "expiry",  "pwck",         "grpck",   "pwconv",   "pwunconv",  "grpconv",
      "grpunconv",   "vipw",    "vigr",         "cron",    "atd",      "systemd"};
  const size_t slash = exe.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  return kDirs.contains(exe.substr(0, slash)) && kReaders.contains(exe.substr(slash + 1));
}

bool isSecurityCriticalRoot(std::string_view root) {
  if (matchSensitivePath(root)) return true;
  std::string p = normalizeSensitivePath(root);
  if (p.empty() || p == "/") return false;
  for (const auto& row : kSensitive) {
    if (row.pattern.starts_with(p + "/")) return true;
  }
  return false;
}

bool isHighChurnPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = p;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    if (!elem.empty() && highChurn().count(base::ToLower(elem))) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

std::string extensionOf(std::string_view path) {
  std::string name = base::BaseName(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : base::ToLower(name.substr(dot));
}

ChangeAnalyzer::ChangeAnalyzer(config::RansomwareConfig cfg,
                               std::shared_ptr<collector::ProcRegistry> reg,
                               collector::EventSink out, NowFn now)
    : cfg_(std::move(cfg)), reg_(std::move(reg)), out_(out), now_(now ? now : systemNow) {}

size_t ChangeAnalyzer::WindowSize() {
  std::lock_guard lock(mu_);
  return events_.size();
}

uint64_t ChangeAnalyzer::LostAlerts() {
  std::lock_guard lock(lost_mu);
  return lost_alerts;
}

bool ChangeAnalyzer::allowSensitiveAlert(const std::string& key) {
  std::lock_guard lock(mu_);
  base::Time now = now_();
  if (auto it = lastSensitive_.find(key);
      it != lastSensitive_.end() && now - it->second < kAlertEvery) {
    return false;
  }
  lastSensitive_[key] = now;
  // Trimmed when it passes the mark, and the mark moves to twice what stayed: a burst of distinct
  // paths (all younger than the period) costs one pass per doubling, not one per change.
  if (lastSensitive_.size() > trim_at_) {
    std::erase_if(lastSensitive_, [&](const auto& kv) { return now - kv.second >= kAlertEvery; });
    trim_at_ = std::max(kTrimFloor, 2 * lastSensitive_.size());
  }
  return true;
}

void ChangeAnalyzer::emitAlert(ucef::EventPtr ev) {
  ev->source = "filesystem";
  std::string severity(ucef::ToString(ev->severity));
  if (out_.TrySend(ev) == base::SendStatus::kOk) return;
  if (out_.SendUntil(ev, std::chrono::steady_clock::now() + kHandOffWait) ==
      base::SendStatus::kOk) {
    return;
  }
  uint64_t total;
  {
    std::lock_guard lock(lost_mu);
    total = ++lost_alerts;
  }
  logger::Printf(
      "[filesystem] ⚠ ALERTE PERDUE ({}) après {} d'attente — canal de sortie saturé. Total "
      "perdu : {}. La visibilité est RÉDUITE, pas intacte.",
      severity, base::FormatDuration(kHandOffWait), total);
}

void ChangeAnalyzer::attachAttribution(ucef::Json& details, base::Time at, int32_t pid,
                                       const std::string& path, const std::string& exe,
                                       const std::string& name) {
  if (pid > 0) {
    auto a = ucef::Json::MakeMap();
    a.Set("methode", "pid_noyau").Set("confiance", "certaine").Set("pid", pid);
    // A registry entry of another program of the same process does not describe this one.
    auto e = collector::ByPID(reg_.get(), pid);
    if (e && !exe.empty() && e->exe != exe) e.reset();
    if (e) {
      a.Set("nom", e->name)
          .Set("exe", e->exe)
          .Set("cmdline", e->cmdline)
          .Set("utilisateur", e->username)
          .Set("ppid", e->ppid)
          .Set("ascendance", e->ancestry);
      if (!e->PreviousExes.empty()) a.Set("programmes_precedents", e->PreviousExes);
      if (e->causal_root_pid != 0) details.Set("causal_root_pid", e->causal_root_pid);
    } else if (!exe.empty() || !name.empty()) {
      a.Set("nom", name).Set("exe", exe);
    } else {
      a.Set("note",
            "processus absent du registre (trop bref, ou antérieur au démarrage de l'agent)");
    }
    details.Set("attribution", std::move(a));
    return;
  }
  if (!reg_) return;
  auto candidates = collector::rankProcessCandidates(reg_->Since(at - 30s), at, 5, path);
  auto a = ucef::Json::MakeMap();
  a.Set("methode", "correlation_temporelle");
  if (candidates.empty()) {
    a.Set("resultat", "aucun processus n'a démarré dans les " + collector::humanizeAge(30s) +
                          " précédant l'écriture");
  } else {
    auto list = ucef::Json::MakeArray();
    for (const auto& c : candidates) list.Push(c.ToJson());
    a.Set("confiance", "hypothese")
        .Set("fenetre_s", 30)
        .Set("hypotheses", std::move(list))
        .Set("avertissement",
             "l'API de surveillance de fichiers ne fournit pas l'auteur de l'écriture ; ces "
             "processus ont démarré juste avant et sont des PISTES, pas une attribution établie");
    if (auto root = collector::dominantCausalRoot(candidates))
      details.Set("causal_root_pid", *root);
  }
  details.Set("attribution", std::move(a));
}

void ChangeAnalyzer::emitTechniqueAlert(ucef::Severity severity, std::string summary,
                                        ucef::Json details, const Technique& t,
                                        const FSEvent& change, int32_t pid,
                                        const ucef::HostInfo& host, std::vector<FSEvent> earlier) {
  auto ev = ucef::NewEvent(ucef::EventType::kFilesystem, severity, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  earlier.push_back(change);
  details.Set("mitre_technique", t.id)
      .Set("mitre_tactic", t.tactic)
      .Set("mitre_label", t.label)
      .Set("recent_events", eventList(earlier));
  attachAttribution(details, change.Timestamp, pid, change.Path);
  ev->details = std::move(details);
  emitAlert(ev);
}

void ChangeAnalyzer::recordChangeWithActor(const std::string& path, const std::string& op,
                                           int32_t pid, const ucef::HostInfo& host) {
  FSEvent change{path, op, extensionOf(path), now_()};
  if (!isHighChurnPath(path)) {
    std::lock_guard lock(mu_);
    if (events_.size() >= kWindowMax) {
      events_.pop_front();
      ++droppedEvents_;
    }
    events_.push_back(change);
    while (!events_.empty() && events_.front().Timestamp <= change.Timestamp - kWindowAge) {
      events_.pop_front();
    }
  }

  if (op != "attrib" && inTemporaryDir(path)) noteTempWrite(change, pid);

  if (isShellHistory(path)) {
    if (const std::string how = historyWipe(path, op);
        !how.empty() && allowSensitiveAlert("\x04history\x01" + path)) {
      auto details = ucef::Json::MakeMap();
      details.Set("signal_type", "shell_history_cleared")
          .Set("path", path)
          .Set("operation", op)
          .Set("how", how);
      emitTechniqueAlert(
          ucef::Severity::kHigh, fmt::format("Historique du shell effacé ({}) : {}", how, path),
          std::move(details),
          {"T1070.003", "defense_evasion", "effacement de l'historique des commandes"}, change, pid,
          host);
    }
    return;
  }

  if (op != "delete") {
    // One alert a minute for an account file, whichever of its siblings the tools wrote.
    const auto account = accountFileOf(path);
    const std::string& alerted = account ? *account : path;
    if (auto m = matchSensitivePath(alerted); m && allowSensitiveAlert(alerted)) {
      auto details = ucef::Json::MakeMap();
      details.Set("signal_type", "sensitive_path_write")
          .Set("path", alerted)
          .Set("operation", op)
          .Set("label", m->label);
      if (alerted != path) details.Set("changed_path", path);
      emitTechniqueAlert(
          m->high ? ucef::Severity::kHigh : ucef::Severity::kMedium,
          fmt::format("Modification d'un emplacement sensible ({}) : {}", m->label, alerted),
          std::move(details), {m->technique, m->tactic, m->label}, change, pid, host);
    }
  }

  const std::string name = upper(base::BaseName(path));
  for (const auto& pattern : cfg_.ransom_note_patterns) {
    if (op != "create" || pattern.empty() || name.find(pattern) == std::string::npos) continue;
    auto ev = ucef::NewEvent(ucef::EventType::kFilesystem, ucef::Severity::kCritical,
                             "RANSOMWARE ALERT: ransom note created: " + path, host);
    ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
    ev->details = ransomwareSignal("ransom_note_created", 0, 0, {}, {path}, {change});
    ev->subjects = {path};
    emitAlert(ev);
    return;
  }

  for (const auto& ext : cfg_.suspicious_extensions) {
    if (change.Extension.empty() || base::ToLower(ext) != change.Extension) continue;
    // One alert per file a minute: a new file is created, then written.
    if (!allowSensitiveAlert("\x03extension\x01" + path)) break;
    auto ev = ucef::NewEvent(
        ucef::EventType::kFilesystem, ucef::Severity::kHigh,
        fmt::format("Suspicious file extension detected: {} → {}", path, change.Extension), host);
    ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
    ev->details = ransomwareSignal("suspicious_extension", 0, 0, {change.Extension}, {}, {change});
    ev->subjects = {path};
    emitAlert(ev);
    break;
  }
}

namespace {

// Programs that install files with their modes, set-user-ID ones among them.
bool isPackageManager(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "dpkg", "apt", "apt-get", "aptitude", "unattended-upgr", "rpm",
      "dnf",  "yum", "zypper",  "pacman",   "packagekitd"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

void ChangeAnalyzer::noteTempWrite(const FSEvent& change, int32_t pid) {
  const std::string& path = change.Path;
  if (change.Operation == "delete") {
    downloads_.erase(path);
    return;
  }
  auto held = downloads_.find(path);
  // A download is written many times over: its first write names it.
  if (held != downloads_.end() && (held->second.pid == pid || held->second.by)) return;
  Download d{change, pid, "", std::nullopt};
  if (pid > 0) {
    // The registry may still hold the program the process ran before (a shell that execs the
    // downloader): what /proc names now decides, the registry when the process is gone.
    auto e = collector::ByPID(reg_.get(), pid);
    if (e && isDownloader(*e)) {
      d.by = std::move(*e);
    } else if (auto comm = base::ReadFilePrefix(fmt::format("/proc/{}/comm", pid), 64)) {
      d.comm = std::string(base::TrimSpace(*comm));
      if (!isDownloader(d.comm)) return;
    }
  } else {
    // Without the kernel's PID: a downloader started in the last 30 s whose command line names
    // the file.
    const std::string name = base::BaseName(path);
    for (auto& e : collector::Since(reg_.get(), change.Timestamp - 30s)) {
      if (isDownloader(e) && e.cmdline.find(name) != std::string::npos) {
        d.by = std::move(e);
        break;
      }
    }
    if (!d.by) return;
  }
  if (held != downloads_.end()) {
    held->second = std::move(d);
    return;
  }
  if (downloads_.size() >= kMaxDownloads) {
    std::erase_if(downloads_, [&](const auto& kv) {
      return change.Timestamp - kv.second.change.Timestamp > kDownloadKeep;
    });
  }
  if (downloads_.size() >= kMaxDownloads) {
    downloads_.erase(
        std::min_element(downloads_.begin(), downloads_.end(), [](const auto& a, const auto& b) {
          return a.second.change.Timestamp < b.second.change.Timestamp;
        }));
  }
  downloads_.emplace(path, std::move(d));
}

std::optional<ChangeAnalyzer::Download> ChangeAnalyzer::takeDownload(const std::string& path) {
  auto it = downloads_.find(path);
  if (it == downloads_.end()) return std::nullopt;
  Download d = std::move(it->second);
  downloads_.erase(it);
  if (now_() - d.change.Timestamp > kDownloadKeep) return std::nullopt;
  if (!d.by) {
    // The writer's start, when the registry has it now (and it is not a later process of the
    // same PID), else the name /proc gave at the write.
    if (auto e = collector::ByPID(reg_.get(), d.pid); e && e->At <= d.change.Timestamp) {
      if (isDownloader(*e)) d.by = std::move(*e);
    }
    if (!d.by && !d.comm.empty()) {
      d.by = collector::ProcessIdentity{};
      d.by->pid = d.pid;
      d.by->name = d.comm;
    }
  }
  if (!d.by) return std::nullopt;
  return d;
}

void ChangeAnalyzer::emitDownloadRun(Download d, std::string_view step, const FSEvent& change,
                                     int32_t pid, std::optional<mode_t> mode,
                                     const ucef::HostInfo& host) {
  auto download = ucef::Json::MakeRecord()
                      .Add("step", "download")
                      .Add("operation", d.change.Operation)
                      .Add("timestamp", base::FormatRFC3339Nano(d.change.Timestamp));
  collector::AddProcessMembers(download, *d.by);
  auto then = ucef::Json::MakeRecord()
                  .Add("step", step)
                  .Add("timestamp", base::FormatRFC3339Nano(change.Timestamp));
  if (mode) then.Add("mode", fmt::format("{:04o}", *mode & 07777));
  if (pid > 0) then.Add("pid", pid);
  auto steps = ucef::Json::MakeArray();
  steps.Push(std::move(download));
  steps.Push(std::move(then));
  const bool exec = step == "exec";
  auto details = ucef::Json::MakeMap();
  details.Set("signal_type", exec ? "temp_download_executed" : "temp_download_made_executable")
      .Set("path", change.Path)
      .Set("downloader", d.by->name)
      .Set("steps", std::move(steps));
  emitTechniqueAlert(
      ucef::Severity::kHigh,
      fmt::format("Fichier téléchargé par {} dans un répertoire temporaire puis {} : {}",
                  d.by->name, exec ? "exécuté" : "rendu exécutable", change.Path),
      std::move(details), {"T1105", "command_and_control", "transfert d'outil puis lancement"},
      change, pid, host, {d.change});
}

void ChangeAnalyzer::recordExecution(const std::string& path, int32_t pid,
                                     const ucef::HostInfo& host) {
  const FSEvent run{path, "exec", extensionOf(path), now_()};
  if (auto d = takeDownload(path)) {
    emitDownloadRun(std::move(*d), "exec", run, pid, std::nullopt, host);
    return;
  }
  if (!inDownloadDir(path)) return;
  const auto head = base::ReadFilePrefix(path, 4);
  const std::string type = head ? ProgramKind(*head) : "";
  if (type.empty() || !allowSensitiveAlert("\x07downloaded_run\x01" + path)) return;
  auto details = ucef::Json::MakeMap();
  details.Set("signal_type", "downloaded_executable_run").Set("path", path).Set("type", type);
  emitTechniqueAlert(
      ucef::Severity::kHigh, fmt::format("Programme téléchargé exécuté : {} ({})", path, type),
      std::move(details), {"T1204.002", "execution", "exécution d'un fichier téléchargé"}, run, pid,
      host);
}

bool ChangeAnalyzer::modeWorthDeciding(const std::string& path, struct stat& st) const {
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ((st.st_mode & (S_ISUID | S_ISGID)) || ((st.st_mode & 0111) && downloads_.contains(path)));
}

void ChangeAnalyzer::recordModeChange(const std::string& path, int32_t pid,
                                      const ucef::HostInfo& host) {
  struct stat st;
  if (!modeWorthDeciding(path, st)) return;
  auto author = pid > 0 ? collector::ByPID(reg_.get(), pid) : std::nullopt;
  if (pid > 0 && !author && pending_modes_.size() < kMaxPendingModes) {
    pending_modes_.push_back({path, pid, now_(), std::chrono::steady_clock::now() + kAuthorWait});
    return;
  }
  decideModeChange(path, pid, now_(), st, author, host);
}

std::optional<std::chrono::steady_clock::time_point> ChangeAnalyzer::ModeChangesDue() {
  if (pending_modes_.empty()) return std::nullopt;
  return pending_modes_.front().due;
}

void ChangeAnalyzer::SettleModeChanges(const ucef::HostInfo& host, bool all) {
  const auto now = std::chrono::steady_clock::now();
  size_t done = 0;
  while (done < pending_modes_.size() && (all || pending_modes_[done].due <= now)) ++done;
  for (size_t i = 0; i < done; ++i) {
    const auto& p = pending_modes_[i];
    struct stat st;
    if (!modeWorthDeciding(p.path, st)) continue;  // the bit is gone again, or the file
    decideModeChange(p.path, p.pid, p.at, st, collector::ByPID(reg_.get(), p.pid), host);
  }
  pending_modes_.erase(pending_modes_.begin(),
                       pending_modes_.begin() + static_cast<ptrdiff_t>(done));
}

void ChangeAnalyzer::decideModeChange(const std::string& path, int32_t pid, base::Time at,
                                      const struct stat& st,
                                      const std::optional<collector::ProcExec>& author,
                                      const ucef::HostInfo& host) {
  const FSEvent change{path, "attrib", extensionOf(path), at};
  if (st.st_mode & 0111) {
    if (auto d = takeDownload(path)) {
      emitDownloadRun(std::move(*d), "chmod", change, pid, st.st_mode, host);
    }
  }
  if (!(st.st_mode & (S_ISUID | S_ISGID))) return;
  if (author) {
    if (isPackageManager(author->name)) return;
    for (const auto& up : author->ancestry) {
      if (isPackageManager(up)) return;
    }
  }
  if (!allowSensitiveAlert("\x05setid\x01" + path)) return;
  const bool setuid = st.st_mode & S_ISUID, setgid = st.st_mode & S_ISGID;
  auto details = ucef::Json::MakeMap();
  details.Set("signal_type", "setuid_set")
      .Set("path", path)
      .Set("mode", fmt::format("{:04o}", st.st_mode & 07777))
      .Set("setuid", setuid)
      .Set("setgid", setgid)
      .Set("owner_uid", static_cast<int64_t>(st.st_uid));
  emitTechniqueAlert(ucef::Severity::kHigh,
                     fmt::format("Bit {} posé sur un fichier : {}",
                                 setuid && setgid ? "setuid et setgid"
                                 : setuid         ? "setuid"
                                                  : "setgid",
                                 path),
                     std::move(details), {"T1548.001", "privilege_escalation", "bit setuid/setgid"},
                     change, pid, host);
}

void ChangeAnalyzer::recordCredentialRead(const std::string& path, int32_t pid,
                                          const std::string& exe, const std::string& name,
                                          const ucef::HostInfo& host) {
  // The program the watch saw run before the open wins; the registry only fills what it lacks
  // (its latest start of the PID may be an earlier program of the same process).
  std::string program = exe, program_name = name;
  if (auto e = program.empty() && pid > 0 ? collector::ByPID(reg_.get(), pid) : std::nullopt) {
    program = e->exe;
    program_name = e->name;
  }
  if (mayReadCredentials(program)) return;
  if (!allowSensitiveAlert("\x02read\x01" + path + "\x01" + program)) return;
  const std::string who = program_name.empty() ? "processus inconnu" : program_name;
  auto ev = ucef::NewEvent(
      ucef::EventType::kFilesystem, ucef::Severity::kHigh,
      fmt::format("Lecture d'un fichier d'identifiants : {} par {} (PID {})", path, who, pid),
      host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  auto details = ucef::Json::MakeMap();
  details.Set("signal_type", "credential_file_read")
      .Set("path", path)
      .Set("operation", "read")
      .Set("label", "credential file read")
      .Set("mitre_technique", "T1003.008")
      .Set("mitre_tactic", "credential_access")
      .Set("mitre_label", "credential file read");
  if (pid > 0) {
    attachAttribution(details, now_(), pid, path, program, program_name);
  } else {
    details.Set("attribution", ucef::Json::MakeMap()
                                   .Set("methode", "pid_noyau")
                                   .Set("note", "processus hors de l'espace de PID de l'agent"));
  }
  ev->details = std::move(details);
  emitAlert(ev);
}

void ChangeAnalyzer::reportDroppedEvents() {
  uint64_t dropped;
  size_t held;
  {
    std::lock_guard lock(mu_);
    dropped = std::exchange(droppedEvents_, 0);
    held = events_.size();
  }
  if (dropped > 0) {
    logger::Printf(
        "[filesystem] ⚠ fenêtre saturée : {} événement(s) écarté(s) (plafond {}, retenus {}) — "
        "activité massive en cours, la visibilité est partielle",
        dropped, kWindowMax, held);
  }
}

void ChangeAnalyzer::analyzeRansomware(const ucef::HostInfo& host) {
  reportDroppedEvents();
  const int64_t window =
      cfg_.mass_operation_window_seconds > 0 ? cfg_.mass_operation_window_seconds : 5;
  const int64_t threshold = std::max<int64_t>(cfg_.mass_operation_threshold, 50);
  std::vector<FSEvent> recent;
  std::set<std::string> extensions;
  // What the operation does, by operation and extension: files created, then encrypted, are two
  // findings.
  std::set<std::string> kinds;
  {
    std::lock_guard lock(mu_);
    base::Time since = now_() - std::chrono::seconds(window);
    for (const auto& e : events_) {
      if (e.Timestamp <= since) continue;
      recent.push_back(e);
      if (!e.Extension.empty()) extensions.insert(e.Extension);
      if (kinds.size() < 64) kinds.insert(e.Operation + " " + e.Extension);
    }
  }
  // Files, not changes: one file appended to two hundred times, or an installer rewriting a few
  // files again and again, is no mass operation.
  std::set<std::string_view> files;
  for (const auto& e : recent) files.insert(e.Path);
  if (static_cast<int64_t>(files.size()) < threshold) return;
  auto ev = ucef::NewEvent(
      ucef::EventType::kFilesystem, ucef::Severity::kHigh,
      fmt::format("Mass file operation: {} files modified in {}s (possible ransomware)",
                  files.size(), window),
      host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = ransomwareSignal("mass_file_operation", files.size(), window,
                                 {extensions.begin(), extensions.end()}, {}, recent);
  ev->subjects.assign(kinds.begin(), kinds.end());
  emitAlert(ev);
}

void ChangeAnalyzer::reportLost(uint64_t lost, const ucef::HostInfo& host, uint64_t unresolved) {
  base::Losses().Add("kernel_overflow", "filesystem", lost);
  bool first_of_burst;
  uint64_t total_lost, total_unresolved;
  {
    std::lock_guard lock(mu_);
    first_of_burst = lost > 0 && !losing_;
    losing_ = lost > 0;
    pending_lost_ += lost;
    pending_unresolved_ += unresolved;
    total_lost = pending_lost_;
    total_unresolved = pending_unresolved_;
  }
  if (first_of_burst) {
    logger::Warnf("[filesystem] ⚠ {} changement(s) perdu(s) par le noyau (file d'attente pleine)",
                  lost);
  }
  if (total_lost == 0 && total_unresolved == 0) return;
  // One event a minute; what comes in between is carried into the next one, so the counts add up.
  if (!allowSensitiveAlert("\x01events_lost")) return;
  {
    std::lock_guard lock(mu_);
    pending_lost_ = pending_unresolved_ = 0;
  }
  std::string summary = fmt::format("Changements de fichiers perdus par le noyau : {}", total_lost);
  if (total_unresolved > 0) {
    summary +=
        fmt::format(" ; non résolus (chemin trop long ou inaccessible) : {}", total_unresolved);
  }
  auto ev = ucef::NewEvent(ucef::EventType::kFilesystem, ucef::Severity::kMedium, summary, host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = ucef::Json::MakeMap().Set("signal_type", "events_lost").Set("lost", total_lost);
  ev->loss_record = true;  // an account of losses is never taken for a repeat
  if (total_unresolved > 0) ev->details.Set("unresolved_changes", total_unresolved);
  emitAlert(ev);
}

}  // namespace kesti::collectors
