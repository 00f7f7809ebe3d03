#include "collectors/files/downloads.h"

#include <fmt/format.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <tuple>

#include "base/files.h"
#include "base/text.h"
#include "collector/hashing.h"
#include "collectors/files/change_analysis.h"
#include "kernel/inotify_watch.h"
#include "logger/logger.h"

namespace kesti::collectors {

namespace {

constexpr size_t kHeadBytes = 512;

struct Magic {
  std::string_view bytes;
  const char* type;
};

// The first that matches wins.
constexpr std::array<Magic, 12> kMagic = {{
    {"MZ", "windows_executable"},
    {"\x7f"
     "ELF",
     "linux_executable"},
    {"\xca\xfe\xba\xbe", "macos_executable"},
    {"\xcf\xfa\xed\xfe", "macos_executable"},
    {"\xce\xfa\xed\xfe", "macos_executable"},
    {"PK\x03\x04", "zip_archive"},
    {"%PDF", "pdf"},
    {"Rar!", "rar_archive"},
    {"\x1f\x8b", "gzip"},
    {"7z\xbc\xaf\x27\x1c", "7zip"},
    {"\xff\xd8\xff", "jpeg"},
    {"\x89PNG", "png"},
}};

const std::map<std::string_view, std::vector<std::string_view>>& acceptedExtensions() {
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {"windows_executable", {".exe", ".dll", ".com", ".sys", ".msi"}},
      {"linux_executable", {".elf", ".so", ".bin", ""}},
      {"macos_executable", {".dmg", ".pkg", ".dylib", ".app", ""}},
      {"zip_archive", {".zip", ".jar", ".apk", ".docx", ".xlsx", ".pptx", ".odt", ".ods"}},
      {"pdf", {".pdf"}},
      {"rar_archive", {".rar"}},
      {"gzip", {".gz", ".tgz", ".tar.gz"}},
      {"7zip", {".7z"}},
      {"jpeg", {".jpg", ".jpeg"}},
      {"png", {".png"}},
  };
  return table;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

ucef::Severity severityOf(std::string_view level) {
  if (level == "critical") return ucef::Severity::kCritical;
  if (level == "high") return ucef::Severity::kHigh;
  if (level == "medium") return ucef::Severity::kMedium;
  return ucef::Severity::kInfo;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return base::ToLower(std::string(a)) == base::ToLower(std::string(b));
}

}  // namespace

ucef::Json DownloadedFile::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  j.Add("path", Path)
      .Add("filename", Filename)
      .Add("size_mb", SizeMB)
      .Add("extension", Extension)
      .Add("detected_type", DetectedType)
      .Add("sha256", SHA256)
      .Add("is_executable", IsExecutable)
      .Add("extension_mismatch", ExtensionMismatch)
      .Add("double_extension", DoubleExtension)
      .Add("risk_level", RiskLevel);
  if (!RiskReasons.empty()) j.Add("risk_reasons", RiskReasons);
  j.Add("detected_at", base::FormatRFC3339Nano(DetectedAt));
  if (!HashError.empty()) j.Add("hash_error", HashError);
  return j;
}

std::string detectMagic(std::string_view head) {
  for (const auto& m : kMagic) {
    if (head.starts_with(m.bytes)) return m.type;
  }
  return "unknown";
}

bool detectMismatch(std::string_view ext, std::string_view type) {
  const auto& table = acceptedExtensions();
  auto it = table.find(type);
  if (it == table.end()) return false;
  return std::find(it->second.begin(), it->second.end(), ext) == it->second.end();
}

bool hasDoubleExtension(std::string_view name) {
  std::string base = base::BaseName(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  return base.substr(0, dot).find('.') != std::string::npos;
}

std::pair<std::string, std::vector<std::string>> scoreRisk(const DownloadedFile& f) {
  const std::string& ext = f.Extension;
  if (f.IsExecutable && f.ExtensionMismatch) {
    return {"critical", {"executable file disguised with wrong extension"}};
  }
  if (oneOf(ext, {".exe", ".sh", ".ps1", ".vbs", ".bat", ".cmd", ".msi", ".dmg", ".pkg"})) {
    return {"critical", {"high-risk executable extension: " + ext}};
  }
  if (oneOf(f.DetectedType, {"zip_archive", "rar_archive", "7zip", "gzip"})) {
    return {"high", {"archive may contain executables"}};
  }
  if (oneOf(ext, {".xlsm", ".docm", ".xlam", ".pptm"})) {
    return {"high", {"macro-enabled Office document: " + ext}};
  }
  if (f.ExtensionMismatch) return {"high", {"file extension does not match detected file type"}};
  std::vector<std::string> reasons;
  if (f.DoubleExtension) reasons.push_back("double extension detected (possible masquerading)");
  if (oneOf(ext, {".pdf", ".doc", ".docx"}) && f.SizeMB > 10) {
    reasons.push_back(
        fmt::format("oversized document ({:.1f} MB) may exploit parser vulnerabilities", f.SizeMB));
  }
  if (oneOf(ext, {".js", ".wsf", ".hta"})) {
    reasons.push_back("script file with elevated risk: " + ext);
  }
  // A program, whatever its name: running it is the finding (the filesystem collector's).
  if (f.IsExecutable) reasons.push_back("executable content (" + f.DetectedType + ")");
  if (reasons.empty()) return {"low", {}};
  return {"medium", std::move(reasons)};
}

bool isOwnBinary(const std::string& path) {
  const std::string name = base::ToLower(base::BaseName(path));
  if (oneOf(name, {"kesti-agent", "kesti-agent.exe", "inbox-bridge", "inbox-bridge.exe",
                   "kesti-companion", "kesti-companion.exe"})) {
    return true;
  }
  // The running executable does not change: its absolute path is found once.
  static const std::string exe = [] {
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    auto abs = std::filesystem::absolute(link, ec);
    return ec ? std::string() : abs.string();
  }();
  if (exe.empty()) return false;
  std::error_code ec;
  auto abs_path = std::filesystem::absolute(path, ec);
  return !ec && equalIgnoringCase(abs_path.string(), exe);
}

base::Result<DownloadedFile> analyzeFile(const std::string& path) {
  auto file = base::RegularFile::Open(path);
  if (!file) return file.error();
  DownloadedFile f;
  f.Path = path;
  f.Filename = base::BaseName(path);
  f.SizeMB = static_cast<double>(file->size()) / 1048576.0;
  f.Extension = extensionOf(path);
  f.DetectedAt = std::chrono::system_clock::now();

  // The type from the head, read at offset 0 so that the digest below starts there too.
  char head[kHeadBytes];
  ssize_t got;
  do {
    got = ::pread(file->fd(), head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  f.DetectedType = detectMagic(std::string_view(head, got > 0 ? static_cast<size_t>(got) : 0));

  base::Result<std::string> digest =
      file->size() > collector::kMaxHashSize
          ? base::Result<std::string>(collector::errHashTooLarge())
          : collector::sha256Descriptor(file->fd(), collector::kMaxHashSize);
  if (digest) {
    f.SHA256 = std::move(*digest);
  } else {
    f.HashError = digest.error().Message();
  }
  f.IsExecutable =
      oneOf(f.DetectedType, {"windows_executable", "linux_executable", "macos_executable"});
  f.ExtensionMismatch = detectMismatch(f.Extension, f.DetectedType);
  f.DoubleExtension = hasDoubleExtension(f.Filename);
  std::tie(f.RiskLevel, f.RiskReasons) = scoreRisk(f);
  return f;
}

std::vector<std::string> defaultDownloadDirs(const std::string& home,
                                             const std::string& home_root) {
  std::vector<std::string> dirs;
  auto add = [&](std::string d) {
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  };
  add(home.empty() ? "Downloads" : base::JoinPath(home, "Downloads"));
  add(home.empty() ? "Desktop" : base::JoinPath(home, "Desktop"));
  glob_t g{};
  if (::glob(base::JoinPath(home_root, "*/Downloads").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) add(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return dirs;
}

DownloadCollector::DownloadCollector() : watchedDirs_(defaultDownloadDirs(base::HomeDir())) {}

DownloadCollector& DownloadCollector::WithFileEvents(std::shared_ptr<kernel::FileEvents> hub) {
  hub_ = std::move(hub);
  return *this;
}

void DownloadCollector::noteChange(const std::string& path, Clock::time_point at) {
  std::lock_guard lock(mu_);
  pending_.Note(path, at);
}

size_t DownloadCollector::PendingCount() {
  std::lock_guard lock(mu_);
  return pending_.Size();
}

void DownloadCollector::processPending(collector::EventSink out, const ucef::HostInfo& host,
                                       Clock::time_point now, std::stop_token token) {
  std::vector<std::string> settled;
  {
    std::lock_guard lock(mu_);
    settled = pending_.TakeSettled(now);
  }
  for (const auto& path : settled) {
    if (token.stop_requested()) return;
    if (isOwnBinary(path)) continue;
    auto f = analyzeFile(path);
    if (!f) {
      logger::Warnf("[downloads] analyze {}: {}", path, f.error().Message());
      continue;
    }
    if (!f->HashError.empty()) {
      logger::Warnf("[downloads] analyze {}: {}", path, f->HashError);
    }
    {
      std::lock_guard lock(mu_);
      recentFiles_.push_back(*f);
    }
    if (f->RiskLevel == "low") continue;
    auto ev = ucef::NewEvent(ucef::EventType::kFilesystem, severityOf(f->RiskLevel),
                             fmt::format("Downloaded file risk={}: {} (type={})", f->RiskLevel,
                                         f->Filename, f->DetectedType),
                             host);
    ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
    ev->details = f->ToJson();
    if (out.TrySend(std::move(ev)) != base::SendStatus::kOk) {
      logger::Warnf("[downloads] output channel full, dropping event for {}", path);
    }
  }
}

void DownloadCollector::emitSummary(const std::vector<std::string>& watched,
                                    collector::EventSink out, const ucef::HostInfo& host) {
  std::vector<DownloadedFile> files;
  {
    std::lock_guard lock(mu_);
    files.swap(recentFiles_);
  }
  auto high = std::count_if(files.begin(), files.end(), [](const DownloadedFile& f) {
    return f.RiskLevel == "high" || f.RiskLevel == "critical";
  });
  auto list = ucef::Json::MakeArray();
  for (const auto& f : files) list.Push(f.ToJson());
  auto ev = ucef::NewEvent(
      ucef::EventType::kFilesystem, high == 0 ? ucef::Severity::kInfo : ucef::Severity::kHigh,
      fmt::format("Downloads: {} new file(s) detected, {} high-risk", files.size(), high), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = ucef::Json::MakeRecord()
                    .Add("new_files", std::move(list))
                    .Add("watched_dirs", watched)
                    .Add("total_count", files.size())
                    .Add("high_risk_count", static_cast<int64_t>(high));
  for (const auto& f : files) {
    if (f.RiskLevel == "high" || f.RiskLevel == "critical") ev->subjects.push_back(f.Path);
  }
  if (out.TrySend(std::move(ev)) != base::SendStatus::kOk) {
    logger::Warnf("[downloads] output channel full, dropping summary event");
  }
}

void DownloadCollector::Collect(std::stop_token token, ucef::HostInfo host,
                                collector::EventSink out) {
  auto hub = kernel::FileEvents::SharedOrOwn(hub_);
  if (!hub) {
    logger::Warnf("[downloads] cannot create watcher: {}", hub.error().Message());
    return;
  }
  kernel::FileWrites writes(**hub);
  std::vector<std::string> watched;
  for (const auto& dir : watchedDirs_) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) continue;
    if (auto st = writes.Watch(dir); !st) {
      logger::Warnf("[downloads] cannot watch {}: {}", dir, st.error().Message());
      continue;
    }
    logger::Printf("[downloads] watching: {}", dir);
    watched.push_back(dir);
  }
  if (watched.empty()) logger::Printf("[downloads] no watchable directories found");

  auto now = Clock::now();
  auto next_process = now + kProcessEvery;
  auto next_summary = now + kSummaryEvery;
  std::vector<std::string> written;
  uint64_t lost = 0;
  for (;;) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(std::min(next_process, next_summary) - now, Clock::duration::zero()));
    written.clear();
    // Directories are not downloads.
    if (!writes.Wait(token, wait, written, lost)) break;
    now = Clock::now();
    for (const auto& path : written) noteChange(path, now);
    if (lost > 0) {
      logger::Warnf("[downloads] watcher error: inotify queue overflow, changes lost");
      lost = 0;
    }
    if (now >= next_summary) {
      emitSummary(watched, out, host);
      next_summary = now + kSummaryEvery;
    }
    if (now >= next_process) {
      processPending(out, host, now, token);
      now = Clock::now();
      next_process = now + kProcessEvery;
    }
  }
}

}  // namespace kesti::collectors
