// What a file change means: every change of the filesystem collector goes through one intake that
// keeps a five-minute window, alerts on writes to persistence and credential locations (with the
// author: the kernel's PID, or ranked hypotheses from the process registry), on ransom notes, on
// ransomware extensions, and on a download to a temporary directory that is then made executable
// or run; a periodic analysis alerts on mass operations.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/collector.h"
#include "collector/registry.h"
#include "config/config.h"

namespace kesti::collectors {

struct FSEvent {
  std::string Path;
  std::string Operation;  // "create", "write", "rename" or "delete"
  std::string Extension;  // lower-cased, with its dot; "" when none
  base::Time Timestamp{};

  ucef::Json ToJson() const;
};

struct SensitiveMatch {
  std::string_view label, technique, tactic;
  bool high = false;
};

// "\" as "/", lower-cased, a leading "/private" before /etc, /var or /tmp removed.
std::string normalizeSensitivePath(std::string_view path);
std::optional<SensitiveMatch> matchSensitivePath(std::string_view path);
// The account file (/etc/passwd, /etc/shadow, /etc/group, /etc/gshadow) that path is a sibling
// of as the account tools write them (backup "-", new copy "+" or "n...", lock files), or the file
// itself; nothing for any other path.
std::optional<std::string> accountFileOf(std::string_view path);
// The credential files whose reads are watched (a pattern in the last element names several).
const std::vector<std::string>& credentialFiles();
// Whether exe is a program that must read the credential files (login, sshd, su, sudo, the
// account tools, the PAM account checks of cron, atd and user sessions), installed in a system
// directory: a copy of one elsewhere is not.
bool mayReadCredentials(std::string_view exe);
// A root that is, or is an ancestor of, a location of the sensitive-path table.
bool isSecurityCriticalRoot(std::string_view root);
// Whether an element of the path is a build, cache or dependency directory.
bool isHighChurnPath(std::string_view path);
// What kind of program a file is by its first bytes: "elf", "pe", "mach-o" (a fat binary's
// magic included) or "script" ("#!"); "" for anything else.
std::string ProgramKind(std::string_view head);
// Whether the path lies in a download directory (an element "Downloads").
bool inDownloadDir(std::string_view path);
// The final extension of the last element, from its last "." on, lower-cased.
std::string extensionOf(std::string_view path);

class ChangeAnalyzer {
 public:
  static constexpr size_t kWindowMax = 20000;
  static constexpr auto kWindowAge = std::chrono::seconds(300);
  static constexpr auto kAlertEvery = std::chrono::seconds(60);  // per path
  static constexpr auto kHandOffWait = std::chrono::seconds(3);

  using NowFn = std::function<base::Time()>;
  ChangeAnalyzer(config::RansomwareConfig cfg, std::shared_ptr<collector::ProcRegistry> reg,
                 collector::EventSink out, NowFn now = nullptr);

  static constexpr size_t kMaxDownloads = 256;
  static constexpr auto kDownloadKeep = std::chrono::minutes(10);

  // The change intake; pid is the author when the kernel told it, else 0. A file a downloader
  // (curl, wget...) writes in a temporary directory is remembered for kDownloadKeep, the latest
  // kMaxDownloads of them: the execute bit it is then given, or its execution, is a HIGH alert
  // (T1105) naming both steps.
  void recordChangeWithActor(const std::string& path, const std::string& op, int32_t pid,
                             const ucef::HostInfo& host);
  // A change of the file's attributes: when it leaves a regular file set-user-ID or set-group-ID
  // (T1548.001), a HIGH alert naming the file and the process, unless a package manager (or what
  // it runs) made it; when it leaves a download executable, the T1105 alert. The kernel tells the
  // change before the process source has told the exec of its author: the decision waits for it
  // until ModeChangesDue, then SettleModeChanges makes it.
  void recordModeChange(const std::string& path, int32_t pid, const ucef::HostInfo& host);
  std::optional<std::chrono::steady_clock::time_point> ModeChangesDue();
  // path run by pid: the program it executed, or the script an interpreter runs. A download of a
  // temporary directory is the T1105 alert; a file of a download directory (".../Downloads/")
  // that is a program by its content is a HIGH alert (T1204.002) once a minute per file.
  void recordExecution(const std::string& path, int32_t pid, const ucef::HostInfo& host);
  void SettleModeChanges(const ucef::HostInfo& host, bool all = false);
  // An open of a credential file by pid (0: outside the agent's PID namespace); exe and name as
  // read when the kernel reported it ("" when the process was gone). A program outside the list
  // of readers raises one HIGH alert per file and program a minute.
  void recordCredentialRead(const std::string& path, int32_t pid, const std::string& exe,
                            const std::string& name, const ucef::HostInfo& host);
  // The periodic mass-operation analysis (and the report of evicted changes).
  void analyzeRansomware(const ucef::HostInfo& host);
  // Changes the kernel could not queue (logged once per burst) and changes whose path could not
  // be rebuilt: one MEDIUM event per minute at most, carrying every count since the last one.
  void reportLost(uint64_t lost, const ucef::HostInfo& host, uint64_t unresolved = 0);

  size_t WindowSize();
  static uint64_t LostAlerts();

 private:
  bool allowSensitiveAlert(const std::string& key);
  // exe and name, when given, describe pid where the registry does not know it.
  void attachAttribution(ucef::Json& details, base::Time at, int32_t pid, const std::string& path,
                         const std::string& exe = "", const std::string& name = "");
  void emitAlert(ucef::EventPtr ev);
  void reportDroppedEvents();
  // The MITRE technique an alert names.
  struct Technique {
    std::string_view id, tactic, label;
  };
  // An alert about one change: its technique, the change and its author join the details.
  // earlier: the changes that led to this one, oldest first.
  void emitTechniqueAlert(ucef::Severity severity, std::string summary, ucef::Json details,
                          const Technique& t, const FSEvent& change, int32_t pid,
                          const ucef::HostInfo& host, std::vector<FSEvent> earlier = {});
  // A regular file whose mode is worth a decision: set-user-ID or set-group-ID, or executable
  // when it is a download; st receives what lstat said.
  bool modeWorthDeciding(const std::string& path, struct stat& st) const;
  void decideModeChange(const std::string& path, int32_t pid, base::Time at, const struct stat& st,
                        const std::optional<collector::ProcExec>& author,
                        const ucef::HostInfo& host);

  // A file a downloader wrote in a temporary directory. The writer's exec may not be told yet
  // when the write is: it is then looked up when the file is made executable or run.
  struct Download {
    FSEvent change;
    int32_t pid = 0;
    std::string comm;  // the writer's name as /proc said at the write, when the registry did not
    std::optional<collector::ProcessIdentity> by;
  };
  void noteTempWrite(const FSEvent& change, int32_t pid);
  // The download of path, when a downloader wrote it (taken: one alert per download).
  std::optional<Download> takeDownload(const std::string& path);
  // step: "chmod" (mode: what the file's mode became) or "exec".
  void emitDownloadRun(Download d, std::string_view step, const FSEvent& change, int32_t pid,
                       std::optional<mode_t> mode, const ucef::HostInfo& host);
  std::map<std::string, Download> downloads_;  // the collector's thread alone

  // Mode changes waiting for their author's exec to be told.
  struct PendingMode {
    std::string path;
    int32_t pid;
    base::Time at;
    std::chrono::steady_clock::time_point due;
  };
  static constexpr size_t kMaxPendingModes = 256;
  static constexpr auto kAuthorWait = std::chrono::milliseconds(300);
  std::vector<PendingMode> pending_modes_;  // the collector's thread alone

  const config::RansomwareConfig cfg_;
  const std::shared_ptr<collector::ProcRegistry> reg_;
  collector::EventSink out_;
  const NowFn now_;
  std::mutex mu_;  // guards the window, the eviction count and the rate limits
  std::deque<FSEvent> events_;
  uint64_t droppedEvents_ = 0;
  static constexpr size_t kTrimFloor = 4096;
  std::map<std::string, base::Time> lastSensitive_;
  size_t trim_at_ = kTrimFloor;
  bool losing_ = false;                                 // the last report saw losses
  uint64_t pending_lost_ = 0, pending_unresolved_ = 0;  // not yet in an event
};

}  // namespace kesti::collectors
