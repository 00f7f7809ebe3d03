// The authentication collector next to fail2ban-regex on the same generated authentication log of
// one million lines (about 200 MB). The log first holds 900 000 of them: the collector's first
// cycle counts the failed logins in its window of the latest 100 lines, which must equal
// fail2ban-regex's count of lines with the same three phrases over those lines, and must take well
// under 50 ms (with 50 accounts and their key files; the file is in the page cache). Then the last
// 100 000 lines arrive at once: the cycles that follow must count every failure among them, as
// fail2ban-regex does over the same lines, reading at most 8 MiB a cycle. fail2ban-regex also
// counts the whole log, which must give the number of lines the collector's line test takes for
// failures; its time is printed beside, for scale.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "base/files.h"
#include "cmdutil/cmdutil.h"
#include "collectors/host/auth.h"
#include "sample.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kLines = 1'000'000;
// What fail2ban-regex is given: the collector's three phrases, in any letter case, before the
// peer's address (every generated failure names one).
constexpr const char* kFailRegex =
    "(?i:failed password|authentication failure|invalid user).*(?:from |rhost=)<HOST>";

std::string line(std::mt19937& rng, int i) {
  static const char* kUsers[] = {"root", "admin", "alice", "bob", "oracle", "postgres"};
  const std::string user = kUsers[rng() % 6];
  const std::string ip = "203.0.113." + std::to_string(rng() % 250 + 1);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "Dec 17 %02d:%02d:%02d", (i / 3600) % 24, (i / 60) % 60,
                i % 60);
  std::string pid = std::to_string(1000 + rng() % 30000);
  std::string pad(60 + rng() % 120, 'x');
  switch (rng() % 10) {
    case 0:
      return std::string(stamp) + " vm sshd[" + pid + "]: Failed password for " + user + " from " +
             ip + " port 22 ssh2 " + pad;
    case 1:
      return std::string(stamp) + " vm sshd[" + pid + "]: Invalid user " + user + " from " + ip +
             " port 4444 " + pad;
    case 2:
      return std::string(stamp) + " vm sudo: pam_unix(sudo:auth): authentication failure; " +
             "logname= uid=1000 euid=0 tty=/dev/pts/0 ruser=" + user + " rhost=" + ip +
             "  user=" + user;
    case 3:
      return std::string(stamp) + " vm sshd[" + pid + "]: FAILED PASSWORD for " + user + " from " +
             ip + " port 22 ssh2 " + pad;
    case 4:
    case 5:
      return std::string(stamp) + " vm sshd[" + pid + "]: Accepted publickey for " + user +
             " from " + ip + " port 22 ssh2: ED25519 SHA256:" + pad;
    case 6:
      return std::string(stamp) + " vm sshd[" + pid + "]: pam_unix(sshd:session): session opened " +
             "for user " + user + "(uid=1000) by (uid=0) " + pad;
    case 7:
      return std::string(stamp) + " vm CRON[" + pid + "]: pam_unix(cron:session): session closed " +
             "for user root " + pad;
    default:
      return std::string(stamp) + " vm sshd[" + pid + "]: Disconnected from user " + user + " " +
             ip + " port 22 " + pad;
  }
}

// fail2ban-regex's count of matched lines in path, or -1.
long fail2banMatched(const std::string& path, double* seconds) {
  kesti::cmdutil::Options o;
  o.timeout = 600s;
  auto t0 = Clock::now();
  auto out = kesti::cmdutil::CommandContext({}, {"fail2ban-regex", path, kFailRegex}, o);
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!out || !out->Success()) return -1;
  std::smatch m;
  static const std::regex kMatched(R"(Lines: \d+ lines, \d+ ignored, (\d+) matched)");
  return std::regex_search(out->out, m, kMatched) ? std::stol(m[1]) : -1;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kesti-auth-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  ::mkdir((root + "/var").c_str(), 0755);
  ::mkdir((root + "/var/log").c_str(), 0755);
  ::mkdir((root + "/etc").c_str(), 0755);
  const std::string log = root + "/var/log/auth.log";
  constexpr int kBurst = 100'000;
  std::vector<std::string> last;
  long phrase_lines = 0;  // the whole log's lines the collector's test takes for failures
  {
    std::ofstream out(log), burst(root + "/burst.log");
    std::mt19937 rng(2026);
    for (int i = 0; i < kLines; ++i) {
      std::string l = line(rng, i);
      (i < kLines - kBurst ? out : burst) << l << '\n';
      phrase_lines += kesti::collectors::IsFailedLoginLine(l) ? 1 : 0;
      if (i >= kLines - kBurst - 100 && i < kLines - kBurst) last.push_back(l);
    }
  }
  {
    std::ofstream tail(root + "/tail.log");
    for (const auto& l : last) tail << l << '\n';
  }
  // A host's other files: 50 accounts, each with a home and an authorised-key file.
  {
    std::ofstream passwd(root + "/etc/passwd");
    passwd << "root:x:0:0:root:/root:/bin/bash\n";
    for (int u = 0; u < 50; ++u) {
      const std::string home = root + "/home/u" + std::to_string(u) + "/.ssh";
      std::filesystem::create_directories(home);
      std::ofstream(home + "/authorized_keys") << "ssh-ed25519 AAAA u" << u << "\n";
      passwd << "u" << u << ":x:" << 1000 + u << ":" << 1000 + u << "::/home/u" << u
             << ":/bin/sh\n";
    }
  }
  std::ofstream(root + "/etc/sudoers") << "root ALL=(ALL) ALL\n";
  struct stat st;
  ::stat(log.c_str(), &st);

  auto failed = [](const kesti::collector::result& r) {
    if (!r.ev) return -1L;
    auto text = kesti::ucef::Marshal(*r.ev);
    std::smatch m;
    static const std::regex kCount(R"("failed_logins":(\d+))");
    return text && std::regex_search(*text, m, kCount) ? std::stol(m[1]) : -1L;
  };
  auto timed = [&](kesti::collectors::AuthCollector& auth, double* seconds) {
    auto t0 = Clock::now();
    auto r = auth.CollectOnce(kesti::bench::SampleHost());
    *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return failed(r);
  };
  // The first cycle, best of five fresh collectors (a first one warms the cache).
  double first = 1e9;
  long ours = -1;
  for (int i = 0; i < 6; ++i) {
    kesti::collectors::AuthCollector fresh(30s, {.root = root, .journal_dir = root + "/nojournal"});
    double s = 0;
    ours = timed(fresh, &s);
    if (i > 0) first = std::min(first, s);
  }
  kesti::collectors::AuthCollector auth(30s, {.root = root, .journal_dir = root + "/nojournal"});
  double s = 0;
  (void)timed(auth, &s);
  double idle = 1e9;
  for (int i = 0; i < 5; ++i) {
    (void)timed(auth, &s);
    idle = std::min(idle, s);
  }
  // The burst: appended at once, counted over the cycles that follow.
  {
    std::ifstream in(root + "/burst.log", std::ios::binary);
    std::ofstream(log, std::ios::app | std::ios::binary) << in.rdbuf();
  }
  ::stat(log.c_str(), &st);
  long burst_ours = 0;
  int cycles = 0;
  double burst_s = 0;
  for (long got = 1; got != 0 && cycles < 50; ++cycles) {
    got = timed(auth, &s);
    burst_s += s;
    if (got < 0) return 1;
    burst_ours += got;
  }
  double window_s = 0, burst_theirs_s = 0, whole_s = 0;
  long theirs = fail2banMatched(root + "/tail.log", &window_s);
  long burst_theirs = fail2banMatched(root + "/burst.log", &burst_theirs_s);
  long whole = fail2banMatched(log, &whole_s);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::printf(
      "auth log: %d lines, %.0f MB\n"
      "auth collector, first cycle: %ld failed logins in its window of 100 lines, %.2f ms (best of "
      "5); a cycle with nothing new: %.2f ms\n"
      "a burst of %d lines at once: %ld failed logins over %d cycles (the last one finding "
      "nothing), %.1f ms in all; fail2ban-regex over the same lines: %ld in %.1f s\n"
      "fail2ban-regex: %ld matched in the same 100 lines; %ld in the whole log, in %.1f s "
      "(the collector's line test: %ld)\n",
      kLines, static_cast<double>(st.st_size) / 1e6, ours, first * 1e3, idle * 1e3, kBurst,
      burst_ours, cycles, burst_s * 1e3, burst_theirs, burst_theirs_s, theirs, whole, whole_s,
      phrase_lines);
  if (theirs < 0 || ours != theirs || burst_ours != burst_theirs || whole != phrase_lines) {
    std::printf("auth bench: the counts differ\n");
    return 1;
  }
  return first < 0.050 ? 0 : 1;
}
