#include "response/actions/maintenance.h"

#include <dirent.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "cmdutil/cmdutil.h"

namespace kesti::response::actions {

namespace {

base::Error fail(std::string msg) { return base::Error(std::move(msg)); }

bool allOf(const std::string& s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

const std::set<std::string, std::less<>> kProtectedServices = {"com.apple.launchd",
                                                               "com.kesti.agent",
                                                               "com.apple.WindowServer",
                                                               "com.apple.sshd",
                                                               "systemd",
                                                               "kesti-agent",
                                                               "KestiAgent",
                                                               "sshd",
                                                               "ssh",
                                                               "dbus",
                                                               "NetworkManager",
                                                               "LSASS",
                                                               "CSRSS",
                                                               "SMSS",
                                                               "Winlogon",
                                                               "Services"};
const std::set<std::string, std::less<>> kProtectedPackages = {
    "libc6",  "glibc",      "systemd", "openssh", "openssh-server", "ssh", "linux-image-generic",
    "kernel", "kesti-agent"};
constexpr std::string_view kConsentURLPrefix = "https://accounts.google.com/o/oauth2/";

bool inList(const std::vector<std::string>& extra, const std::set<std::string, std::less<>>& fixed,
            const std::string& name) {
  if (fixed.contains(name)) return true;
  return std::any_of(extra.begin(), extra.end(),
                     [&](const std::string& p) { return base::ToLower(p) == base::ToLower(name); });
}

struct Manager {
  std::string name, label;
};

// A unit name that systemctl takes as a service: no suffix, ".service", or a dot that does not
// start another unit type's suffix (php7.4-fpm).
bool isServiceUnit(const std::string& name) {
  static const std::set<std::string, std::less<>> kOtherTypes = {
      "socket", "device", "mount", "automount", "swap",
      "target", "path",   "timer", "slice",     "scope"};
  size_t dot = name.rfind('.');
  return dot == std::string::npos || !kOtherTypes.contains(std::string_view(name).substr(dot + 1));
}

// The whole disk a block device belongs to (itself when it is not a partition).
dev_t diskOf(dev_t dev) {
  const std::string sys = fmt::format("/sys/dev/block/{}:{}", major(dev), minor(dev));
  struct stat st;
  if (::stat((sys + "/partition").c_str(), &st) != 0) return dev;
  auto text = base::ReadFilePrefix(sys + "/../dev", 64);
  unsigned maj = 0, min = 0;
  if (!text || std::sscanf(text->c_str(), "%u:%u", &maj, &min) != 2) return dev;
  return makedev(maj, min);
}

// The system mount point whose device (or disk) path stands on or names, if any: a target that
// resolves there is refused whatever its spelling (a link, a device node, a bind mount).
std::optional<std::string> systemMountOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const dev_t dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
  for (const char* mount : {"/", "/bin", "/boot", "/etc", "/home", "/sbin", "/usr", "/var"}) {
    struct stat m;
    if (::stat(mount, &m) != 0) continue;
    if (m.st_dev == dev || (major(m.st_dev) != 0 && diskOf(m.st_dev) == diskOf(dev))) return mount;
  }
  return std::nullopt;
}

// Why target is not a filesystem on a block device (a block device node, or the mount point of a
// filesystem whose device is one); none when it is. /proc, /sys, /dev/shm and every other virtual
// filesystem have no device: unmounting them is no ejection.
std::optional<std::string> notOnBlockDevice(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return base::ErrnoError("stat", errno).Message();
  if (S_ISBLK(st.st_mode)) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) return "ni un périphérique bloc ni un point de montage";
  if (major(st.st_dev) == 0) return "système de fichiers sans périphérique bloc";
  struct stat up;
  if (::stat((target + "/..").c_str(), &up) != 0) return base::ErrnoError("stat", errno).Message();
  if (up.st_dev == st.st_dev && up.st_ino != st.st_ino) return "pas un point de montage";
  return std::nullopt;
}

std::optional<Manager> pickManager(const std::string& path) {
  for (auto [program, label] : {std::pair{"apt-get", "apt"}, {"dnf", "dnf"}, {"yum", "yum"}}) {
    if (cmdutil::LookPathIn(program, path)) return Manager{program, label};
  }
  return std::nullopt;
}

}  // namespace

bool isServiceName(const std::string& s) {
  return !s.empty() && s.size() <= 255 && std::isalnum(static_cast<unsigned char>(s[0])) &&
         allOf(s, "@._:-");
}

bool isPackageName(const std::string& s) {
  return !s.empty() && s.size() <= 128 && std::isalnum(static_cast<unsigned char>(s[0])) &&
         allOf(s, "+._-");
}

bool isDevicePath(const std::string& s) {
  return s.size() > 1 && s.size() <= 4096 && s[0] == '/' && s.find("..") == std::string::npos &&
         allOf(s, "/._@:+-");
}

bool isProtectedMount(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  static const std::set<std::string, std::less<>> mounts = {
      "",        "/bin",     "/etc",          "/usr", "/var", "/home", "/sbin",      "/Users",
      "/System", "/Volumes", "/Applications", "C:",   "C:/",  "C:\\",  "C:\\Windows"};
  return mounts.contains(p) || mounts.contains(path);
}

bool isTrustedConsentURL(const std::string& text) {
  return text.size() >= kConsentURLPrefix.size() && text.starts_with(kConsentURLPrefix);
}

bool RestartService::isProtected(const std::string& name) const {
  // systemctl takes "ssh" for "ssh.service", and the same unit under any spelling is still it:
  // compared without case and without the suffix.
  auto bare = [](std::string_view n) {
    std::string lower = base::ToLower(n);
    if (lower.ends_with(".service"))
      lower.resize(lower.size() - std::string_view(".service").size());
    return lower;
  };
  const std::string wanted = bare(name);
  auto same = [&](const std::string& p) { return bare(p) == wanted; };
  return std::any_of(kProtectedServices.begin(), kProtectedServices.end(), same) ||
         std::any_of(Protected.begin(), Protected.end(), same);
}

bool UpdateSoftware::isProtected(const std::string& name) const {
  return inList(Protected, kProtectedPackages, name);
}

std::pair<ActionResult, base::Status> RestartService::Execute(std::stop_token token,
                                                              const Command& c, bool dry_run) {
  ActionResult r = StartResult(c, Name());
  if (c.target.empty()) return {r, fail("target (nom du service) requis")};
  if (isProtected(c.target)) {
    return {r, fail("service protégé — refus de redémarrer " + base::Quote(c.target))};
  }
  if (!isServiceName(c.target))
    return {r, fail("nom de service invalide : " + base::Quote(c.target))};
  if (!isServiceUnit(c.target)) {
    return {r,
            fail("seuls les services sont redémarrés — unité refusée : " + base::Quote(c.target))};
  }
  return RunAndFinish(token, r, {"systemctl", "restart", "--", c.target}, path_, Timeout, dry_run,
                      "systemctl : ");
}

std::pair<ActionResult, base::Status> UpdateOS::Execute(std::stop_token token, const Command& c,
                                                        bool dry_run) {
  ActionResult r = StartResult(c, Name());
  auto m = pickManager(path_);
  if (!m) return {r, fail("aucun gestionnaire détecté (apt-get/dnf/yum)")};
  std::vector<std::vector<std::string>> steps;
  if (m->name == "apt-get") {
    steps = {{"apt-get", "update"}, {"apt-get", "upgrade", "-y"}};
  } else if (m->name == "dnf") {
    steps = {{"dnf", "upgrade", "-y"}};
  } else {
    steps = {{"yum", "update", "-y"}};
  }
  std::vector<std::string> texts;
  for (const auto& s : steps) texts.push_back(Join(s));
  r.details.Set("steps", ucef::Json(texts));
  if (dry_run) return DryRun(r);
  for (size_t i = 0; i < steps.size(); ++i) {
    auto run = Run(token, steps[i], path_, Timeout);
    if (auto out = std::string(base::TrimSpace(run.output)); !out.empty()) {
      r.details.Set("last_output", Truncate(out));
    }
    if (!run.status) return {r, fail(texts[i] + " : " + run.status.error().Message())};
  }
  r.status = "executed";
  return {r, {}};
}

std::pair<ActionResult, base::Status> UpdateSoftware::Execute(std::stop_token token,
                                                              const Command& c, bool dry_run) {
  ActionResult r = StartResult(c, Name());
  if (c.target.empty()) return {r, fail("target (nom du paquet) requis")};
  if (isProtected(c.target)) {
    return {r, fail("paquet protégé — l'upgrade auto nécessite une commande dédiée (analyste) : " +
                    base::Quote(c.target))};
  }
  if (!isPackageName(c.target))
    return {r, fail("nom de paquet invalide : " + base::Quote(c.target))};
  auto m = pickManager(path_);
  if (!m) return {r, fail("aucun gestionnaire détecté (apt-get/dnf/yum)")};
  std::vector<std::string> argv;
  if (m->name == "apt-get") {
    argv = {"apt-get", "install", "-y", "--only-upgrade", "--", c.target};
  } else if (m->name == "dnf") {
    argv = {"dnf", "upgrade", "-y", "--", c.target};
  } else {
    argv = {"yum", "update", "-y", "--", c.target};
  }
  r.details.Set("package_manager", m->label);
  return RunAndFinish(token, r, argv, path_, Timeout, dry_run, m->label + " : ", true);
}

std::pair<ActionResult, base::Status> EjectUSB::Execute(std::stop_token token, const Command& c,
                                                        bool dry_run) {
  ActionResult r = StartResult(c, Name());
  if (c.target.empty()) return {r, fail("target (mountpoint ou device) requis")};
  // Judged, and acted on, in its clean form: //usr, /./usr and /home/. are /usr and /home.
  const std::string target = c.target[0] == '/' ? base::CleanPath(c.target) : c.target;
  if (isProtectedMount(c.target) || isProtectedMount(target)) {
    return {r, fail("refus d'éjecter un point de montage système : " + c.target)};
  }
  if (!isDevicePath(target)) {
    return {r, fail("point de montage ou périphérique invalide : " + base::Quote(c.target))};
  }
  if (auto mount = systemMountOf(target)) {
    return {r, fail("refus d'éjecter un point de montage système : " + c.target +
                    " est sur le périphérique de " + *mount)};
  }
  if (auto why = notOnBlockDevice(target)) {
    return {r, fail("refus d'éjecter " + c.target + " : " + *why)};
  }
  const bool udisks = static_cast<bool>(cmdutil::LookPathIn("udisksctl", path_));
  std::vector<std::string> argv =
      udisks ? std::vector<std::string>{"udisksctl", "power-off", "-b", target}
             : std::vector<std::string>{"eject", "--", target};
  if (!dry_run) {
    if (auto u = Run(token, {"umount", "--", target}, path_, Timeout); !u.status) {
      r.details.Set("umount_error", u.status.error().Message());
    }
  }
  return RunAndFinish(token, r, argv, path_, Timeout, dry_run, "commande " + argv[0] + " : ");
}

std::pair<ActionResult, base::Status> MailConnectPrompt::Execute(std::stop_token token,
                                                                 const Command& c, bool dry_run) {
  ActionResult r = StartResult(c, Name());
  const std::string url(base::TrimSpace(c.target));
  if (!isTrustedConsentURL(url)) {
    return {r, fail("URL de consentement non fiable refusée : " + base::Quote(url))};
  }
  // The notice and the page are for the person at the desktop: run as the owner of a session
  // bus, never as root.
  std::string user;
  uid_t uid = 0;
  if (DIR* d = ::opendir(run_dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st;
      std::string bus = run_dir_ + "/" + e->d_name + "/bus";
      if (e->d_name[0] == '.' || ::stat(bus.c_str(), &st) != 0 || st.st_uid == 0) continue;
      if (passwd* pw = ::getpwuid(st.st_uid)) {
        user = pw->pw_name;
        uid = st.st_uid;
        break;
      }
    }
    ::closedir(d);
  }
  if (user.empty())
    return {r, fail("aucun utilisateur de bureau connecté — invitation non affichée")};
  r.details.Set("user", user);
  if (dry_run) return DryRun(r);
  const std::string bus =
      fmt::format("DBUS_SESSION_BUS_ADDRESS=unix:path={}/{}/bus", run_dir_, uid);
  auto as_user = [&](std::vector<std::string> argv) {
    std::vector<std::string> full = {"runuser", "-u", user, "--", "env", bus, "DISPLAY=:0"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  };
  (void)Run(token,
            as_user({"notify-send", "--", "KESTI — Protection de votre boîte mail",
                     "Votre administrateur vous invite à protéger votre boîte. Autorisez l'accès "
                     "dans la fenêtre qui s'ouvre."}),
            path_, Timeout);
  auto open = Run(token, as_user({"xdg-open", url}), path_, Timeout);
  if (!open.status) return {r, fail("ouverture du navigateur : " + open.status.error().Message())};
  r.status = "executed";
  return {r, {}};
}

}  // namespace kesti::response::actions
