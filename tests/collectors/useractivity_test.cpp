#include "collectors/host/useractivity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "cmdutil/cmdutil.h"
#include "event_view.h"
#include "fixture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Window = UserActivityCollector::Window;

TEST(UserActivity, AddressesAndBrowsers) {
  struct Case {
    const char* url;
    const char* sanitized;
    const char* domain;
  } cases[] = {
      {"https://alice:s3cret@mail.example.com:8443/inbox?token=abc#msg",
       "https://mail.example.com:8443/inbox", "mail.example.com"},
      {"http://example.org", "http://example.org", "example.org"},
      {"https://example.org?q=1", "https://example.org", "example.org"},
      {"ftp://files.example.net/pub/x", "ftp://files.example.net/pub/x", "files.example.net"},
      {"file:///home/alice/doc.html", "file:///home/alice/doc.html", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeURL(c.url), c.sanitized) << c.url;
    EXPECT_EQ(URLDomain(SanitizeURL(c.url)), c.domain) << c.url;
  }
  for (const char* app : {"Google-chrome", "Firefox-esr", "Arc", "Microsoft-edge", "brave-browser",
                          "Vivaldi-stable", "opera"}) {
    EXPECT_TRUE(IsBrowser(app)) << app;
  }
  for (const char* app :
       {"Gnome-search-tool", "File-roller archive", "Xmessage", "chromium-x", "Thunderbird", ""}) {
    EXPECT_FALSE(IsBrowser(app)) << app;
  }
}

// Hooks the test drives: the window in front, the address a browser shows and the idle time.
struct Desk {
  Window window;
  std::string url;
  int64_t idle = 0;
  UserActivityCollector::Hooks hooks() {
    return {[this](auto, auto) { return window; }, [this](auto, auto, auto) { return url; },
            [this](auto, auto) { return idle; }};
  }
};

struct Poller {
  Desk desk;
  collector::EventQueue queue{100};
  collector::EventSink sink{queue};
  UserActivityCollector c{5s};
  base::Time t0 = base::Time(std::chrono::seconds(1'800'000'000));
  Poller() { c.InjectHooks(desk.hooks()); }
  void poll(std::chrono::seconds at) { c.PollOnce({}, sink, t0 + at); }
  std::vector<ucef::EventPtr> events() {
    std::vector<ucef::EventPtr> out;
    while (auto ev = queue.TryRecv()) out.push_back(*ev);
    return out;
  }
};

TEST(UserActivity, SessionsFollowTheWindowInFrontAndTheIdleTime) {
  Poller r;
  r.desk.window = {"Gnome-terminal", "bash"};
  r.poll(0s);
  r.poll(5s);
  r.desk.window = {"Gnome-terminal", "vim notes.txt"};  // a title change only
  r.poll(10s);
  EXPECT_TRUE(r.events().empty());
  r.desk.window = {"Gedit", "report.md"};
  r.poll(15s);
  auto evs = r.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->event_type, ucef::EventType::kActivity);
  EXPECT_EQ(evs[0]->severity, ucef::Severity::kInfo);
  EXPECT_EQ(evs[0]->summary, "Activity: Gnome-terminal (15s)");
  auto s = testing::Details(evs[0])["session"];
  EXPECT_EQ(s["app_name"], "Gnome-terminal");
  EXPECT_EQ(s["window_title"], "vim notes.txt");
  EXPECT_EQ(s["category"], "app");
  EXPECT_EQ(s["start_time"], base::FormatRFC3339(r.t0));
  EXPECT_EQ(s["end_time"], base::FormatRFC3339(r.t0 + 15s));
  EXPECT_EQ(s["duration_sec"], 15);

  // No window known: the session goes on.
  r.desk.window = {};
  r.poll(20s);
  EXPECT_TRUE(r.events().empty());
  // 300 s without input: idle; the first input ends the idle session.
  r.desk.idle = 300;
  r.poll(25s);
  evs = r.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->summary, "Activity: Gedit (10s)");
  r.desk.idle = 0;
  r.desk.window = {"Gedit", "report.md"};
  r.poll(30s);
  evs = r.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->summary, "Activity: idle (5s)");
  EXPECT_EQ(testing::Details(evs[0])["session"]["category"], "idle");
  EXPECT_FALSE(testing::Details(evs[0])["session"].contains("window_title"));
}

TEST(UserActivity, ASuspendEndsTheSessionAtTheLastPollAndIsASleepSession) {
  Poller r;
  r.desk.window = {"Xterm", "top"};
  r.poll(0s);
  r.poll(5s);
  r.poll(605s);  // 10 minutes asleep
  auto evs = r.events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->summary, "Activity: Xterm (5s)");
  EXPECT_EQ(evs[1]->summary, "Activity: system_sleep (600s)");
  auto s = testing::Details(evs[1])["session"];
  EXPECT_EQ(s["category"], "idle");
  EXPECT_EQ(s["start_time"], base::FormatRFC3339(r.t0 + 5s));
  // After it, the window in front starts a new session: the flush ends it.
  r.c.Flush({}, r.sink, r.t0 + 605s);
  evs = r.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->summary, "Activity: Xterm (1s)");  // ended at once: at least 1 s
  EXPECT_EQ(testing::Details(evs[0])["session"]["duration_sec"], 1);
}

TEST(UserActivity, BrowsersGiveSitesWithoutSecrets) {
  Poller r;
  r.desk.window = {"Arc", "Inbox"};
  r.poll(0s);
  r.desk.url = "https://bob:pw@mail.example.com:443/u/0?auth=tok#inbox";
  r.poll(5s);  // the address now known: another session
  r.desk.window = {"Xmessage", "hello"};
  r.poll(12s);
  auto evs = r.events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->summary, "Activity: Arc (5s)");  // a browser without an address stays "app"
  EXPECT_EQ(testing::Details(evs[0])["session"]["category"], "app");
  EXPECT_EQ(evs[1]->summary, "Activity: Arc @ mail.example.com (7s)");
  auto s = testing::Details(evs[1])["session"];
  EXPECT_EQ(s["category"], "site");
  EXPECT_EQ(s["url"], "https://mail.example.com:443/u/0");
  EXPECT_EQ(s["domain"], "mail.example.com");
}

TEST(UserActivity, TheSessionOfTheLowestDisplayAndItsAuthority) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a socket as another user";
  testing::FixtureTree t;
  fs::create_directories(t.root() + "/x11");
  auto sock = [&](const std::string& name, uid_t uid) {
    const std::string path = t.root() + "/x11/" + name;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  };
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  sock("X7", 0);
  sock("X3", nobody->pw_uid);
  t.Write("/x11/X1", "not a socket");
  // A process of that user on that display names its authority file.
  t.Write("/proc/555/environ",
          std::string("HOME=/x\0DISPLAY=:3\0XAUTHORITY=/run/user/65534/xauth",
                      sizeof "HOME=/x\0DISPLAY=:3\0XAUTHORITY=/run/user/65534/xauth" - 1));
  ASSERT_EQ(::chown((t.root() + "/proc/555").c_str(), nobody->pw_uid, 0), 0);
  auto s = FindDesktopSession(
      {.x11_dir = t.root() + "/x11", .proc = t.root() + "/proc", .logind = false});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->display, ":3");
  EXPECT_EQ(s->uid, nobody->pw_uid);
  EXPECT_EQ(s->gid, nobody->pw_gid);
  EXPECT_EQ(s->xauthority, "/run/user/65534/xauth");
  EXPECT_FALSE(FindDesktopSession({.x11_dir = t.root() + "/none", .logind = false}));
  auto given = FindDesktopSession(
      {.display = ":7", .x11_dir = t.root() + "/x11", .proc = t.root() + "/proc"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->uid, 0u);
}

// A real X server (Xvfb) with a window manager, run as another user than the agent: windows of
// known classes brought to the front become sessions with their titles.
class UserActivityX : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprintidle", "xmessage", "xfontsel"}) {
      if (!cmdutil::LookPathIn(tool, cmdutil::kSystemPath)) GTEST_SKIP() << tool << " missing";
    }
    // Xvfb takes a free display itself and says which (tests running side by side would
    // otherwise pick the same one).
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp"});
    ::close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    for (auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos;) {
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[16];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not say its display";
    display_ = ":" + std::string(base::TrimSpace(number));
    children_.push_back(start({"openbox"}));
    // The window manager is up once it has set its check window on the root.
    bool managed = false;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !managed && std::chrono::steady_clock::now() < end;) {
      cmdutil::Options o;
      o.timeout = 5s;
      o.env = {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
      auto r =
          cmdutil::CommandContext({}, {"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, o);
      managed = r && r->out.find("window id") != std::string::npos;
      if (!managed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(managed) << "openbox did not start";
  }
  void TearDown() override {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop(*it);
    if (xvfb_ > 0) stop(xvfb_);  // on SIGTERM it removes its socket and lock file
  }
  // As nobody when the test runs as root: the agent is then not the display's owner.
  pid_t start(std::vector<std::string> argv) {
    auto path = cmdutil::LookPathIn(argv[0], cmdutil::kSystemPath);
    EXPECT_TRUE(path);
    argv[0] = *path;
    if (::geteuid() == 0) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                 "--clear-groups", "--"});
    }
    std::vector<std::string> env = {"DISPLAY=" + display_, "HOME=/nonexistent",
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }
  static void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Waits until the window in front has the title (a loaded machine may take many seconds to
  // start the window and its manager).
  bool inFront(const std::string& title) {
    auto session = FindDesktopSession({.display = display_});
    if (!session) return false;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end;) {
      auto deadline = std::chrono::steady_clock::now() + 3s;
      auto id = RunDesktopTool(*session, {"xdotool", "getactivewindow"}, deadline, {});
      if (id &&
          RunDesktopTool(*session, {"xdotool", "getwindowname", *id}, deadline, {}).value_or("") ==
              title) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string display_;
  pid_t xvfb_ = -1;
  std::vector<pid_t> children_;
};

TEST_F(UserActivityX, TheWindowInFrontIsTheSession) {
  auto session = FindDesktopSession({.display = display_});
  ASSERT_TRUE(session);
  if (::geteuid() == 0) {
    EXPECT_NE(session->uid, 0u);  // the display's owner, not the agent
  }

  collector::EventQueue queue(10);
  collector::EventSink sink(queue);
  UserActivityCollector c(5s, {.display = display_});
  children_.push_back(start({"xmessage", "-title", "Notes - draft", "hello"}));
  ASSERT_TRUE(inFront("Notes - draft"));
  const base::Time t0 = std::chrono::system_clock::now();
  c.PollOnce({}, sink, t0);
  EXPECT_FALSE(queue.TryRecv());
  children_.push_back(start({"xfontsel", "-title", "Fonts"}));
  ASSERT_TRUE(inFront("Fonts"));
  c.PollOnce({}, sink, t0 + 4s);
  auto ev = queue.TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->summary, "Activity: Xmessage (4s)");
  auto s = testing::Details(*ev)["session"];
  EXPECT_EQ(s["window_title"], "Notes - draft");
  EXPECT_EQ(s["category"], "app");
  c.Flush({}, sink, t0 + 6s);
  ev = queue.TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->summary, "Activity: XFontSel (2s)");
  EXPECT_EQ(testing::Details(*ev)["session"]["window_title"], "Fonts");
}

}  // namespace
}  // namespace kesti::collectors
