#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/hex.h"
#include "base/text.h"
#include "collector/hashing.h"
#include "response/actions/maintenance.h"
#include "response/actions/network.h"
#include "response/actions/process_file.h"
#include "response/actions/script.h"
#include "security/signing.h"
#include "testutil.h"

namespace kesti::response::actions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;

Command cmd(const std::string& action, const std::string& target, json details = json::object()) {
  Command c;
  c.id = "c1";
  c.equipment_id = "eq";
  c.action = action;
  c.target = target;
  c.details = *CommandDetails::Parse(details.dump());
  return c;
}

std::string detail(const ActionResult& r, const char* key) {
  const ucef::Json* v = r.details.Find(key);
  if (!v) return "<absent>";
  if (const auto* s = v->AsString()) return *s;
  std::string out;
  (void)v->AppendTo(out);
  return out;
}

std::string errorOf(const std::pair<ActionResult, base::Status>& got) {
  return got.second ? "" : got.second.error().Message();
}

TEST(KillProcess, RefusedTargetsNeverReachASignal) {
  KillProcess kill(100ms, {4242});
  struct Case {
    std::string target, error;
  } cases[] = {
      {"1", "PID invalide : \"1\""},
      {"0", "PID invalide : \"0\""},
      {"-5", "PID invalide : \"-5\""},
      {"12x", "PID invalide : \"12x\""},
      {"", "PID invalide : \"\""},
      {"4242", "PID 4242 est dans la liste protégée"},
      {std::to_string(::getpid()),
       "refus de tuer l'agent lui-même (PID " + std::to_string(::getpid()) + ")"},
      {std::to_string(::getppid()), "refus de tuer le gestionnaire de service de l'agent (PID " +
                                        std::to_string(::getppid()) + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(kill.Execute({}, cmd("kill_process", c.target), false)), c.error) << c.target;
  }
}

TEST(KillProcess, EndsAChildAndEscalatesWhenTermIsIgnored) {
  KillProcess kill(300ms);
  pid_t plain = testing::Spawn({"/bin/sleep", "30"});
  auto got = kill.Execute({}, cmd("kill_process", std::to_string(plain)), false);
  EXPECT_TRUE(got.second) << errorOf(got);
  EXPECT_EQ(detail(got.first, "used"), "sigterm_then_kill");
  EXPECT_EQ(detail(got.first, "escalated_sigkill"), "<absent>");
  int status = 0;
  ASSERT_EQ(::waitpid(plain, &status, 0), plain);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  pid_t stubborn = testing::Spawn({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
  std::this_thread::sleep_for(200ms);  // the trap is set
  got = kill.Execute({}, cmd("kill_process", std::to_string(stubborn)), false);
  EXPECT_TRUE(got.second) << errorOf(got);
  EXPECT_EQ(detail(got.first, "escalated_sigkill"), "true");
  ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // Gone (and reaped) before the command: a failure, never "executed".
  pid_t gone = testing::Spawn({"/bin/true"});
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  got = kill.Execute({}, cmd("kill_process", std::to_string(gone)), false);
  EXPECT_TRUE(errorOf(got).starts_with("process introuvable : ")) << errorOf(got);
}

TEST(KillProcess, AZombieHasEndedAlready) {
  pid_t zombie = testing::Spawn({"/bin/true"});
  for (int i = 0; i < 500; ++i) {  // exited, not yet reaped
    auto stat = base::ReadFile("/proc/" + std::to_string(zombie) + "/stat");
    if (stat && stat->find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(2ms);
  }
  KillProcess kill(100ms);
  EXPECT_EQ(errorOf(kill.Execute({}, cmd("kill_process", std::to_string(zombie)), false)),
            "processus déjà terminé (zombie)");
  ::waitpid(zombie, nullptr, 0);
}

TEST(KillProcess, KernelThreadsAreRefused) {
  // PID 2 is the kernel's thread creator in this PID namespace; it is never signalled.
  KillProcess kill(100ms);
  EXPECT_EQ(errorOf(kill.Execute({}, cmd("kill_process", "2"), false)),
            "refus de tuer un thread du noyau (PID 2)");
}

struct QuarantineRig {
  TempDir dir;
  std::string qdir = dir / "quarantine";
  std::string file = dir / "report.pdf";
  QuarantineFile quarantine{qdir};
  RestoreFile restore{qdir};
  QuarantineRig() {
    EXPECT_TRUE(base::WriteFileAtomic(file, "suspicious bytes", 0640));
    ::chmod(file.c_str(), 0640);
  }
};

TEST(Quarantine, MovesTheFileAndRestoresItByteForByte) {
  QuarantineRig q;
  auto got =
      q.quarantine.Execute({}, cmd("quarantine_file", q.file, {{"threat_name", "EICAR"}}), false);
  ASSERT_TRUE(got.second) << errorOf(got);
  const std::string copy = detail(got.first, "quarantine_path");
  EXPECT_FALSE(std::filesystem::exists(q.file));
  EXPECT_EQ(base::DirName(copy), q.qdir);
  const std::string name = copy.substr(copy.rfind('/') + 1);
  EXPECT_EQ(name.size(), 8 + 1 + 6 + 1 + 12 + 4) << name;
  EXPECT_TRUE(name.ends_with(".pdf"));
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0u);
  ASSERT_EQ(::stat(q.qdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto meta = json::parse(*base::ReadFile(copy + ".meta.json"));
  EXPECT_EQ(meta["original_path"], q.file);
  EXPECT_EQ(meta["original_mode"], 0640);
  EXPECT_EQ(meta["threat_name"], "EICAR");
  EXPECT_EQ(meta["sha256"], detail(got.first, "sha256"));

  got = q.restore.Execute({}, cmd("restore_file", copy), false);
  ASSERT_TRUE(got.second) << errorOf(got);
  EXPECT_EQ(*base::ReadFile(q.file), "suspicious bytes");
  ASSERT_EQ(::stat(q.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(detail(got.first, "original_mode"), "0640");
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST(Quarantine, RestoreTakesBackOnlyWhatTheQuarantineHolds) {
  QuarantineRig q;
  auto got = q.quarantine.Execute({}, cmd("quarantine_file", q.file), false);
  ASSERT_TRUE(got.second);
  const std::string copy = detail(got.first, "quarantine_path");

  // A forged copy and metadata elsewhere, naming a file to plant.
  const std::string forged = q.dir / "forged.bin";
  ASSERT_TRUE(base::WriteFileAtomic(forged, "payload", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(
      forged + ".meta.json",
      json{{"original_path", q.dir / "planted"}, {"sha256", *collector::sha256File(forged)}}.dump(),
      0600));
  EXPECT_TRUE(errorOf(q.restore.Execute({}, cmd("restore_file", forged), false))
                  .find("n'est pas une copie de la quarantaine") != std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(q.dir / "planted"));

  // Metadata pointing somewhere relative, or a copy whose bytes changed.
  auto meta = json::parse(*base::ReadFile(copy + ".meta.json"));
  json relative = meta;
  relative["original_path"] = "relative/x";
  ASSERT_TRUE(base::WriteFileAtomic(copy + ".meta.json", relative.dump(), 0600));
  EXPECT_TRUE(errorOf(q.restore.Execute({}, cmd("restore_file", copy), false))
                  .find("chemin d'origine non absolu") != std::string::npos);
  json wrong = meta;
  wrong["sha256"] = std::string(64, '0');
  ASSERT_TRUE(base::WriteFileAtomic(copy + ".meta.json", wrong.dump(), 0600));
  EXPECT_TRUE(errorOf(q.restore.Execute({}, cmd("restore_file", copy), false)).find("empreinte") !=
              std::string::npos);

  // The file came back meanwhile: nothing is overwritten and the quarantine is kept.
  ASSERT_TRUE(base::WriteFileAtomic(copy + ".meta.json", meta.dump(), 0600));
  ASSERT_TRUE(base::WriteFileAtomic(q.file, "new", 0600));
  EXPECT_EQ(errorOf(q.restore.Execute({}, cmd("restore_file", copy), false)),
            "un fichier existe déjà à l'emplacement d'origine : " + q.file +
                " (passer AllowOverwrite=true pour forcer)");
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(*base::ReadFile(q.file), "new");
}

TEST(Quarantine, LinksDirectoriesAndAnOpenQuarantineDirectory) {
  QuarantineRig q;
  // A link is not what it names: the file to quarantine is named itself.
  const std::string link = q.dir / "link.sh";
  ASSERT_EQ(::symlink(q.file.c_str(), link.c_str()), 0);
  auto got = q.quarantine.Execute({}, cmd("quarantine_file", link), false);
  EXPECT_EQ(errorOf(got), "source refusée : " + link +
                              " est un lien symbolique (viser le fichier qu'il désigne)");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(q.file));
  const std::string fifo = q.dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(errorOf(q.quarantine.Execute({}, cmd("quarantine_file", fifo), false)),
            "source refusée : " + fifo + " n'est pas un fichier ordinaire");

  EXPECT_EQ(errorOf(q.quarantine.Execute({}, cmd("quarantine_file", q.dir.path()), false)),
            "la quarantaine de dossiers entiers n'est pas supportée (mettre fichier par fichier)");
  EXPECT_EQ(errorOf(q.quarantine.Execute({}, cmd("quarantine_file", ""), false)),
            "target (chemin de fichier) requis");

  std::filesystem::create_directory(q.qdir);
  ::chmod(q.qdir.c_str(), 0777);
  got = q.quarantine.Execute({}, cmd("quarantine_file", q.file), false);
  EXPECT_TRUE(errorOf(got).starts_with("création quarantaine : ")) << errorOf(got);
  EXPECT_TRUE(std::filesystem::exists(q.file));
}

// A file renamed over the target while it is copied: the command fails, the file that took its
// place stays, and the quarantine keeps nothing of it.
TEST(Quarantine, ATargetReplacedWhileCopiedIsLeftInPlace) {
  for (const char* replacement : {"file", "fifo"}) {
    QuarantineRig q;
    const std::string big = q.dir / "big.iso";
    { std::ofstream f(big); }
    ASSERT_EQ(::truncate(big.c_str(), 256 << 20), 0);  // sparse: quick to make, long to copy
    const std::string swap = q.dir / "swap";
    if (std::string(replacement) == "file") {
      ASSERT_TRUE(base::WriteFileAtomic(swap, "harmless 19 bytes..", 0644));
    } else {
      ASSERT_EQ(::mkfifo(swap.c_str(), 0600), 0);
    }
    std::jthread swapper([&](std::stop_token t) {
      // Once the copy has begun, the path is given to another file.
      while (!t.stop_requested()) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(q.qdir, ec)) {
          if (e.path().filename().string().starts_with(".incoming-") && e.file_size(ec) > 0) {
            ::rename(swap.c_str(), big.c_str());
            return;
          }
        }
        std::this_thread::sleep_for(100us);
      }
    });
    auto got = q.quarantine.Execute({}, cmd("quarantine_file", big), false);
    swapper.request_stop();
    swapper.join();
    EXPECT_EQ(errorOf(got), "la cible a changé pendant la quarantaine : " + big +
                                " n'est plus le fichier copié — rien n'est retiré")
        << replacement;
    EXPECT_EQ(detail(got.first, "sha256"), "<absent>");
    struct stat st;
    ASSERT_EQ(::lstat(big.c_str(), &st), 0);
    EXPECT_EQ(std::string(replacement) == "file" ? S_ISREG(st.st_mode) : S_ISFIFO(st.st_mode),
              true);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(*base::ReadFile(big), "harmless 19 bytes..");
    }
    EXPECT_TRUE(std::filesystem::is_empty(q.qdir)) << replacement;
  }
}

TEST(Quarantine, ARestoreGoesOnlyWhereTheFileCameFrom) {
  struct Case {
    const char* name;
    std::function<void(const std::string& home, const std::string& elsewhere)> change;
    std::string error;  // "" when the restore goes through
  } cases[] = {
      {"unchanged", [](const std::string&, const std::string&) {}, ""},
      {"directory swapped for a link",
       [](const std::string& home, const std::string& elsewhere) {
         std::filesystem::rename(home, home + ".old");
         ASSERT_EQ(::symlink(elsewhere.c_str(), home.c_str()), 0);
       },
       "restore refusé : le chemin d'origine {home} passe par un lien symbolique"},
      {"a link higher up",
       [](const std::string& home, const std::string& elsewhere) {
         const std::string up = base::DirName(home);
         std::filesystem::rename(up, up + ".old");
         std::filesystem::create_directories(elsewhere + "/" + base::BaseName(home));
         ASSERT_EQ(::symlink(elsewhere.c_str(), up.c_str()), 0);
       },
       "restore refusé : le chemin d'origine {home} passe par un lien symbolique"},
      {"directory replaced by one of another owner",
       [](const std::string& home, const std::string&) {
         std::filesystem::rename(home, home + ".old");
         std::filesystem::create_directory(home);
         ASSERT_EQ(::chown(home.c_str(), 4242, 4242), 0);
       },
       "restore refusé : le dossier d'origine {home} appartient à l'uid 4242, l'uid 0 à la mise "
       "en quarantaine"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string home = dir / "up/Downloads", elsewhere = dir / "cron.d";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(elsewhere);
    const std::string file = home + "/invoice.pdf";
    ASSERT_TRUE(base::WriteFileAtomic(file, "false positive", 0644));
    QuarantineFile quarantine(dir / "q");
    RestoreFile restore(dir / "q");
    auto got = quarantine.Execute({}, cmd("quarantine_file", file), false);
    ASSERT_TRUE(got.second) << errorOf(got);
    c.change(home, elsewhere);
    got = restore.Execute({}, cmd("restore_file", detail(got.first, "quarantine_path")), false);
    std::string want = c.error;
    if (auto at = want.find("{home}"); at != std::string::npos) want.replace(at, 6, home);
    EXPECT_EQ(errorOf(got), want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/invoice.pdf")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/Downloads/invoice.pdf")) << c.name;
    EXPECT_EQ(std::filesystem::exists(home + "/invoice.pdf"), want.empty()) << c.name;
  }
}

TEST(Quarantine, TheTargetsDirectoryIsReachedWithoutFollowingLinks) {
  TempDir dir;
  const std::string root_only = dir / "root-only", user = dir / "home/user";
  std::filesystem::create_directories(root_only);
  ::chmod(root_only.c_str(), 0700);
  ASSERT_TRUE(base::WriteFileAtomic(root_only + "/id_rsa", "root's key", 0600));
  std::filesystem::create_directories(user);
  ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
  // The user's own directory, then the same name made a link to the root-only one.
  ASSERT_EQ(::symlink(root_only.c_str(), (user + "/.ssh").c_str()), 0);
  ASSERT_EQ(::lchown((user + "/.ssh").c_str(), 65534, 65534), 0);
  QuarantineFile quarantine(dir / "q");
  for (const std::string& target : {user + "/.ssh/id_rsa", dir / "home/user/.ssh/../.ssh/id_rsa"}) {
    auto got = quarantine.Execute({}, cmd("quarantine_file", target), false);
    EXPECT_TRUE(errorOf(got).starts_with("source refusée : le chemin ")) << errorOf(got);
    EXPECT_TRUE(errorOf(got).ends_with(" passe par un lien symbolique (viser le chemin réel)"))
        << errorOf(got);
  }
  EXPECT_EQ(*base::ReadFile(root_only + "/id_rsa"), "root's key");
  EXPECT_EQ(errorOf(quarantine.Execute({}, cmd("quarantine_file", "report.pdf"), false)),
            "source refusée : chemin non absolu : \"report.pdf\"");

  // Without links, the path reached is the one recorded, with "." and ".." resolved.
  std::filesystem::create_directories(user + "/docs");
  ASSERT_TRUE(base::WriteFileAtomic(user + "/docs/x.pdf", "x", 0644));
  auto got = quarantine.Execute({}, cmd("quarantine_file", user + "/./docs/../docs/x.pdf"), false);
  ASSERT_TRUE(got.second) << errorOf(got);
  EXPECT_EQ(detail(got.first, "resolved_path"), user + "/docs/x.pdf");
  auto meta = json::parse(*base::ReadFile(detail(got.first, "meta_path")));
  EXPECT_EQ(meta["original_path"], user + "/docs/x.pdf");
}

TEST(Quarantine, DirectoriesAreReachedWithoutFollowingLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  for (bool walk : {false, true}) {
    int fd = OpenDirNoLinks(dir / "a/./b", walk);
    EXPECT_GE(fd, 0) << walk;
    if (fd >= 0) ::close(fd);
    for (const std::string& via : {dir / "link/b", dir / "link"}) {
      errno = 0;
      EXPECT_EQ(OpenDirNoLinks(via, walk), -1) << via << " " << walk;
      EXPECT_EQ(errno, ELOOP) << via << " " << walk;
    }
    EXPECT_EQ(OpenDirNoLinks(dir / "missing", walk), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

// The tests below that change routes or the firewall do so in a network namespace of their own.
bool ownNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system(
             "ip link set lo up && ip link add d0 type veth peer name d1 && ip link set d0 up && "
             "ip link set d1 up && ip addr add 10.77.0.1/24 dev d0") == 0;
}

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// 0, or the errno of one UDP datagram sent to address.
int udpSend(const char* address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  int rc = static_cast<int>(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  int err = rc < 0 ? errno : 0;
  ::close(fd);
  return err;
}

TEST(BlockIP, ProtectedAndMalformedAddresses) {
  for (const char* a : {"127.0.0.1", "127.8.9.10", "::1", "0.0.0.0", "::", "169.254.1.1", "fe80::1",
                        "224.0.0.251", "239.1.1.1", "ff02::1", "::ffff:127.0.0.1", "not-an-ip"}) {
    EXPECT_TRUE(isProtectedIP(a)) << a;
  }
  for (const char* a : {"255.255.255.255", "10.0.0.1", "192.168.1.1", "2001:db8::1"}) {
    EXPECT_FALSE(isProtectedIP(a)) << a;
  }
  BlockIP block;
  EXPECT_EQ(errorOf(block.Execute({}, cmd("block_ip", "10.0.0.0/8"), false)),
            "IP invalide : \"10.0.0.0/8\"");
  EXPECT_EQ(errorOf(block.Execute({}, cmd("block_ip", "1.2.3.4:80"), false)),
            "IP invalide : \"1.2.3.4:80\"");
  EXPECT_EQ(errorOf(block.Execute({}, cmd("block_ip", "127.0.0.1"), false)),
            "refus de bloquer une IP protégée (loopback/lien-local) : 127.0.0.1");
}

TEST(BlockIP, AddsTheBlackholeRouteOnce) {
  ASSERT_TRUE(ownNetworkNamespace());
  BlockIP block;
  auto got = block.Execute({}, cmd("block_ip", "10.77.0.9"), false);
  ASSERT_TRUE(got.second) << errorOf(got);
  EXPECT_EQ(detail(got.first, "cmd"), "ip route add blackhole 10.77.0.9");
  EXPECT_NE(shell("ip route show type blackhole").find("blackhole 10.77.0.9"), std::string::npos);
  got = block.Execute({}, cmd("block_ip", "10.77.0.9"), false);
  EXPECT_EQ(errorOf(got), "commande ip : exit status 2");
  EXPECT_NE(detail(got.first, "output").find("File exists"), std::string::npos);
}

TEST(IsolateMachine, ATableOfItsOwnKeepsLoopbackAndTheBrokersThenGoes) {
  ASSERT_TRUE(ownNetworkNamespace());
  IsolateMachine isolate({"127.0.0.1:9092", "10.77.0.5:9093", "no-such-host.invalid:1"});
  auto got = isolate.Execute({}, cmd("isolate_machine", ""), false);
  ASSERT_TRUE(got.second) << errorOf(got);
  EXPECT_EQ(detail(got.first, "kept"), R"(["127.0.0.1:9092","10.77.0.5:9093"])");
  std::string table = shell("nft list table inet kesti_isolation");
  EXPECT_NE(table.find("policy drop"), std::string::npos) << table;
  EXPECT_NE(table.find("ip daddr 10.77.0.5 tcp dport 9093 accept"), std::string::npos) << table;
  EXPECT_NE(shell("ip link show d0").find("UP"), std::string::npos) << "interfaces stay up";
  // Traffic that is not kept is refused at once; loopback still flows.
  EXPECT_EQ(udpSend("10.77.0.2"), EPERM);
  EXPECT_EQ(udpSend("127.0.0.1"), 0);
  // Twice is one table.
  ASSERT_TRUE(isolate.Execute({}, cmd("isolate_machine", ""), false).second);
  EXPECT_EQ(shell("nft list tables").find("kesti_isolation"),
            shell("nft list tables").rfind("kesti_isolation"));

  ReleaseMachine release;
  ASSERT_TRUE(release.Execute({}, cmd("release_machine", ""), false).second);
  EXPECT_EQ(shell("nft list tables").find("kesti_isolation"), std::string::npos);
  EXPECT_TRUE(errorOf(release.Execute({}, cmd("release_machine", ""), false))
                  .starts_with("levée de l'isolation : exit status"));
}

TEST(IsolateMachine, WithoutNftItFailsAndCutsNothing) {
  TempDir empty;
  IsolateMachine isolate({"127.0.0.1:9092"}, empty.path());
  EXPECT_EQ(errorOf(isolate.Execute({}, cmd("isolate_machine", ""), false)),
            "nft introuvable (paquet nftables) : isolation impossible — les interfaces ne sont "
            "jamais coupées");
}

const std::string kKey(32, 'k');

struct ScriptRig {
  TempDir dir;
  std::string scripts = dir / "scripts";
  ScriptRig() {
    std::filesystem::create_directory(scripts);
    ::chmod(scripts.c_str(), 0700);
  }
  void install(const std::string& name, const std::string& body, std::vector<std::string> args,
               int64_t timeout = 10, const std::string& interpreter = "") {
    ASSERT_TRUE(base::WriteFileAtomic(scripts + "/" + name + ".sh", body, 0700));
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
    ScriptManifest m{name,
                     "test",
                     std::move(args),
                     {"linux"},
                     timeout,
                     interpreter,
                     base::HexEncode(std::string_view(reinterpret_cast<char*>(d), 32)),
                     ""};
    m.signature = security::SignEvent(ScriptCanonical(m), kKey);
    json j = {{"name", m.name},
              {"description", m.description},
              {"args", m.args},
              {"supported_os", m.supported_os},
              {"timeout_sec", m.timeout_sec},
              {"interpreter", m.interpreter},
              {"script_sha256", m.script_sha256},
              {"signature", m.signature}};
    ASSERT_TRUE(base::WriteFileAtomic(scripts + "/" + name + ".json", j.dump(), 0600));
  }
};

TEST(RunScript, RunsTheSignedScriptWithItsArguments) {
  ScriptRig s;
  s.install("collect", "printf '%s|' \"$@\"; echo; echo from-stderr >&2\n", {"a", "b", "c"});
  RunScript run(s.scripts, kKey);
  auto got =
      run.Execute({}, cmd("run_script", "collect", {{"args", {1000000, 42, "two words"}}}), false);
  ASSERT_TRUE(got.second) << errorOf(got);
  EXPECT_EQ(detail(got.first, "output"), "1e+06|42|two words|\nfrom-stderr");
  EXPECT_EQ(detail(got.first, "args_count"), "3");

  s.install("one", "echo \"[$1]\"\n", {"x"});
  got = run.Execute({}, cmd("run_script", "one", {{"arg", 0.5}}), false);
  EXPECT_EQ(detail(got.first, "output"), "[0.5]");

  s.install("long", "head -c 5000 /dev/zero | tr '\\0' x\n", {});
  got = run.Execute({}, cmd("run_script", "long"), false);
  EXPECT_EQ(detail(got.first, "output"), std::string(2000, 'x') + "…[tronqué]");

  // Its own exit decides, not what it left behind holding the output; what it left goes too.
  s.install("bg", "sleep 300 & echo $! > \"$1\"; echo started\n", {"pid_file"});
  const std::string pid_file = s.dir / "child.pid";
  const auto began = std::chrono::steady_clock::now();
  got = run.Execute({}, cmd("run_script", "bg", {{"args", {pid_file}}}), false);
  EXPECT_TRUE(got.second) << errorOf(got);
  EXPECT_EQ(detail(got.first, "output"), "started");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 9s) << "not held to the limit";
  const std::string child = "/proc/" + std::string(base::TrimSpace(*base::ReadFile(pid_file)));
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    auto stat = base::ReadFile(child + "/stat");
    ended = !stat || stat->find(") Z ") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the child it left runs on";

  s.install("fails", "echo partial; exit 3\n", {});
  got = run.Execute({}, cmd("run_script", "fails"), false);
  EXPECT_EQ(errorOf(got), "script \"fails\" : exit status 3");
  EXPECT_EQ(detail(got.first, "output"), "partial");
}

TEST(RunScript, WhatIsRefusedBeforeAnythingRuns) {
  ScriptRig s;
  s.install("ok", "echo ran > \"$0.ran\"\n", {"x"});
  RunScript run(s.scripts, kKey);
  struct Case {
    std::string target;
    json details;
    std::string error;
  } cases[] = {
      {"", json::object(), "target (nom du script) requis"},
      {"a/b", json::object(), "nom de script invalide (chars interdits) : \"a/b\""},
      {"a..b", json::object(), "nom de script invalide (chars interdits) : \"a..b\""},
      {"a\\b", json::object(), "nom de script invalide (chars interdits) : \"a\\\\b\""},
      {"ok", json::object(), "attendu 1 arg(s) (x), reçu 0"},
      {"ok", {{"args", {"$(id)"}}}, "arg #0 contient des méta-caractères shell interdits"},
      {"ok", {{"args", {std::string(1025, 'a')}}}, "arg #0 trop long (>1024 chars)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(run.Execute({}, cmd("run_script", c.target, c.details), false)), c.error)
        << c.target;
  }
  EXPECT_EQ(
      errorOf(RunScript(s.scripts, "").Execute({}, cmd("run_script", "ok", {{"arg", "1"}}), false)),
      "clé de signature absente — refus d'exécuter un script non vérifié");

  // One byte changed after signing; a manifest field changed; a renamed manifest.
  std::string body = *base::ReadFile(s.scripts + "/ok.sh");
  ASSERT_TRUE(base::WriteFileAtomic(s.scripts + "/ok.sh", body + " ", 0700));
  EXPECT_EQ(errorOf(run.Execute({}, cmd("run_script", "ok", {{"arg", "1"}}), false)),
            "hash script ne correspond pas au manifest — modification détectée");
  ASSERT_TRUE(base::WriteFileAtomic(s.scripts + "/ok.sh", body, 0700));
  auto manifest = json::parse(*base::ReadFile(s.scripts + "/ok.json"));
  manifest["timeout_sec"] = 20;
  ASSERT_TRUE(base::WriteFileAtomic(s.scripts + "/ok.json", manifest.dump(), 0600));
  EXPECT_EQ(errorOf(run.Execute({}, cmd("run_script", "ok", {{"arg", "1"}}), false)),
            "signature manifest INVALIDE — script non autorisé");
  s.install("other", body, {"x"});
  std::filesystem::copy_file(s.scripts + "/other.json", s.scripts + "/ok.json",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(errorOf(run.Execute({}, cmd("run_script", "ok", {{"arg", "1"}}), false)),
            "nom dans manifest ne correspond pas au fichier : \"other\" vs \"ok\"");

  // Signed as they are, but a separator inside a field lets the signed boundaries move.
  s.install("comma", body, {"x,y"});
  EXPECT_EQ(errorOf(run.Execute({}, cmd("run_script", "comma", {{"arg", "1"}}), false)),
            "manifest refusé : le champ args contient un séparateur de la forme signée");
  s.install("pipe", body, {}, 10, "/bin/sh|-x");
  EXPECT_EQ(errorOf(run.Execute({}, cmd("run_script", "pipe"), false)),
            "manifest refusé : le champ interpreter contient un séparateur de la forme signée");

  // Interpreters only from the system directories; files only from a closed directory.
  s.install("py", body, {}, 10, "./evil");
  EXPECT_TRUE(errorOf(run.Execute({}, cmd("run_script", "py"), false)).find("interpréteur") !=
              std::string::npos);
  s.install("ok", body, {"x"});
  ::chmod(s.scripts.c_str(), 0777);
  EXPECT_TRUE(errorOf(run.Execute({}, cmd("run_script", "ok", {{"arg", "1"}}), false))
                  .starts_with("manifest introuvable : "));
  ::chmod(s.scripts.c_str(), 0700);
  EXPECT_FALSE(std::filesystem::exists(s.scripts + "/ok.sh.ran")) << "nothing ran";
}

TEST(RunScript, TheBytesCheckedAreTheBytesRun) {
  ScriptRig s;
  // The script replaces itself on disk; what runs is still what was checked, and a link in the
  // script's place is refused.
  s.install("swap", "echo checked\n", {});
  RunScript run(s.scripts, kKey);
  auto got = run.Execute({}, cmd("run_script", "swap"), false);
  EXPECT_EQ(detail(got.first, "output"), "checked");
  std::filesystem::remove(s.scripts + "/swap.sh");
  ASSERT_TRUE(base::WriteFileAtomic(s.dir / "elsewhere.sh", "echo checked\n", 0700));
  ASSERT_EQ(::symlink((s.dir / "elsewhere.sh").c_str(), (s.scripts + "/swap.sh").c_str()), 0);
  EXPECT_TRUE(errorOf(run.Execute({}, cmd("run_script", "swap"), false))
                  .starts_with("script introuvable : "));
}

struct Recorder {
  TempDir dir;
  std::string log = dir / "calls";
  // Programs that write their name and arguments, one per line, then exit with code.
  void program(const std::string& name, int code = 0, const std::string& say = "") {
    std::string body = "#!/bin/sh\nprintf '%s' \"" + name + "\" >> " + log +
                       "\nfor a in \"$@\"; do printf ' [%s]' \"$a\" >> " + log +
                       "; done\necho >> " + log + "\n" + (say.empty() ? "" : "echo " + say + "\n") +
                       "exit " + std::to_string(code) + "\n";
    ASSERT_TRUE(base::WriteFileAtomic(dir / name, body, 0755));
  }
  std::string calls() const { return base::ReadFile(log).value_or(""); }
};

TEST(Maintenance, NamesAreCheckedAndNeverTakenAsOptions) {
  Recorder rec;
  for (const char* p : {"systemctl", "apt-get", "umount", "eject"}) rec.program(p);
  RestartService restart({"Custom-Svc"}, rec.dir.path());
  struct Case {
    std::string target, error;
  } services[] = {
      {"sshd", "service protégé — refus de redémarrer \"sshd\""},
      {"custom-svc", "service protégé — refus de redémarrer \"custom-svc\""},
      {"custom-svc.SERVICE", "service protégé — refus de redémarrer \"custom-svc.SERVICE\""},
      {"SSHD", "service protégé — refus de redémarrer \"SSHD\""},
      {"ssh.service", "service protégé — refus de redémarrer \"ssh.service\""},
      {"sshd.service", "service protégé — refus de redémarrer \"sshd.service\""},
      {"dbus.service", "service protégé — refus de redémarrer \"dbus.service\""},
      {"KestiAgent", "service protégé — refus de redémarrer \"KestiAgent\""},
      {"kestiagent.service", "service protégé — refus de redémarrer \"kestiagent.service\""},
      {"--now", "nom de service invalide : \"--now\""},
      {"a b", "nom de service invalide : \"a b\""},
      {"", "target (nom du service) requis"},
  };
  for (const auto& c : services) {
    EXPECT_EQ(errorOf(restart.Execute({}, cmd("restart_service", c.target), false)), c.error);
  }
  // Only services: a target or a timer would make "restart" something else (a reboot).
  for (const char* unit : {"reboot.target", "poweroff.target", "fstrim.timer", "-.mount"}) {
    EXPECT_EQ(
        errorOf(restart.Execute({}, cmd("restart_service", unit), false)),
        unit[0] == '-'
            ? std::string("nom de service invalide : \"") + unit + "\""
            : std::string("seuls les services sont redémarrés — unité refusée : \"") + unit + "\"")
        << unit;
  }
  ASSERT_TRUE(restart.Execute({}, cmd("restart_service", "sshd-keygen"), false).second);
  ASSERT_TRUE(restart.Execute({}, cmd("restart_service", "nginx.service"), false).second);
  ASSERT_TRUE(restart.Execute({}, cmd("restart_service", "php7.4-fpm"), false).second);

  UpdateSoftware update({}, rec.dir.path());
  EXPECT_EQ(errorOf(update.Execute({}, cmd("update_software", "openssh-server"), false)),
            "paquet protégé — l'upgrade auto nécessite une commande dédiée (analyste) : "
            "\"openssh-server\"");
  EXPECT_EQ(
      errorOf(update.Execute({}, cmd("update_software", "-oDebug::pkgProblemResolver=1"), false)),
      "nom de paquet invalide : \"-oDebug::pkgProblemResolver=1\"");
  auto got = update.Execute({}, cmd("update_software", "openssl"), false);
  ASSERT_TRUE(got.second);
  EXPECT_EQ(detail(got.first, "package_manager"), "apt");

  EjectUSB eject(rec.dir.path());
  for (const char* m : {"/", "/home/", "/usr", "//", "//usr", "/./usr", "/home/.", "/etc/./", "/.",
                        "/usr/../etc"}) {
    EXPECT_EQ(errorOf(eject.Execute({}, cmd("eject_usb", m), false)),
              std::string("refus d'éjecter un point de montage système : ") + m);
  }
  // What stands on the system's disk, under any name: a directory on it, its device node.
  struct stat root;
  ASSERT_EQ(::stat("/usr", &root), 0);
  const std::string node = rec.dir / "disk";
  ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, root.st_dev), 0);
  for (const std::string& m : {std::string("/usr/share"), node}) {
    EXPECT_TRUE(errorOf(eject.Execute({}, cmd("eject_usb", m), false))
                    .starts_with("refus d'éjecter un point de montage système : " + m + " est sur"))
        << m << ": " << errorOf(eject.Execute({}, cmd("eject_usb", m), false));
  }
  EXPECT_TRUE(
      errorOf(eject.Execute({}, cmd("eject_usb", "-f"), false)).starts_with("point de montage"));
  // Only a filesystem on a block device: never a virtual one, a plain directory or a file.
  const std::string plain_dir = rec.dir / "not-mounted";
  std::filesystem::create_directory(plain_dir);
  struct Refused {
    std::string target, why;
  } refused[] = {
      {"/proc", "système de fichiers sans périphérique bloc"},
      {"/sys", "système de fichiers sans périphérique bloc"},
      {"/dev/shm", "système de fichiers sans périphérique bloc"},
      {"/dev/null", "ni un périphérique bloc ni un point de montage"},
      {"/media/kesti-absent", "stat: No such file or directory"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(errorOf(eject.Execute({}, cmd("eject_usb", c.target), false)),
              "refus d'éjecter " + c.target + " : " + c.why);
  }
  // A removable disk's node (a loop device's numbers, not the system's disk).
  const std::string usb = rec.dir / "usb0";
  ASSERT_EQ(::mknod(usb.c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  ASSERT_TRUE(eject.Execute({}, cmd("eject_usb", usb), false).second)
      << errorOf(eject.Execute({}, cmd("eject_usb", usb), false));

  EXPECT_EQ(rec.calls(),
            "systemctl [restart] [--] [sshd-keygen]\n"
            "systemctl [restart] [--] [nginx.service]\n"
            "systemctl [restart] [--] [php7.4-fpm]\n"
            "apt-get [install] [-y] [--only-upgrade] [--] [openssl]\n"
            "umount [--] [" +
                usb +
                "]\n"
                "eject [--] [" +
                usb + "]\n");
}

TEST(Maintenance, UpdatesFailuresAndThePackageManagerChoice) {
  Recorder rec;
  UpdateOS none(rec.dir.path());
  EXPECT_EQ(errorOf(none.Execute({}, cmd("update_os", ""), false)),
            "aucun gestionnaire détecté (apt-get/dnf/yum)");
  EXPECT_EQ(rec.calls(), "");
  rec.program("yum");
  rec.program("dnf", 1, "locked");
  auto got = UpdateOS(rec.dir.path()).Execute({}, cmd("update_os", ""), false);
  EXPECT_EQ(errorOf(got), "dnf upgrade -y : exit status 1");
  EXPECT_EQ(detail(got.first, "last_output"), "locked");
  EXPECT_EQ(detail(got.first, "steps"), R"(["dnf upgrade -y"])");

  rec.program("systemctl", 5, "no such unit");
  got = RestartService({}, rec.dir.path()).Execute({}, cmd("restart_service", "ghost"), false);
  EXPECT_EQ(errorOf(got), "systemctl : exit status 5");
  EXPECT_EQ(detail(got.first, "output"), "no such unit");
}

TEST(MailConnectPrompt, OnlyTheConsentPageAndOnlyForADesktopUser) {
  Recorder rec;
  TempDir run_dir;
  MailConnectPrompt prompt(rec.dir.path(), run_dir.path());
  for (const char* url : {"https://evil.example/o/oauth2/", "https://accounts.google.com/o/oauth2",
                          "http://accounts.google.com/o/oauth2/auth"}) {
    EXPECT_EQ(errorOf(prompt.Execute({}, cmd("mail_connect_prompt", url), false)),
              std::string("URL de consentement non fiable refusée : \"") + url + "\"");
  }
  EXPECT_EQ(errorOf(prompt.Execute(
                {}, cmd("mail_connect_prompt", "  https://accounts.google.com/o/oauth2/auth?x=1 "),
                false)),
            "aucun utilisateur de bureau connecté — invitation non affichée");
  EXPECT_EQ(rec.calls(), "");
}

}  // namespace
}  // namespace kesti::response::actions
