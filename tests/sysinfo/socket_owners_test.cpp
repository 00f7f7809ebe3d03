#include "sysinfo/socket_owners.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fixture.h"

namespace kesti::sysinfo {
namespace {

TEST(SocketInodeOfLink, OnlySocketLinks) {
  struct {
    const char* target;
    uint64_t inode;
  } cases[] = {{"socket:[123]", 123}, {"socket:[]", 0},
               {"pipe:[5]", 0},       {"socket:[12a]", 0},
               {"/dev/null", 0},      {"socket:[18446744073709551615]", 18446744073709551615ULL}};
  for (const auto& c : cases) EXPECT_EQ(SocketInodeOfLink(c.target), c.inode) << c.target;
}

class OwnersTree {
 public:
  void Link(pid_t pid, int fd, const std::string& target) {
    const std::string dir = tree.root() + "/proc/" + std::to_string(pid) + "/fd";
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(target, dir + "/" + std::to_string(fd));
  }
  void Gone(pid_t pid) {
    std::filesystem::remove_all(tree.root() + "/proc/" + std::to_string(pid));
  }
  static Socket Row(uint64_t inode) {
    Socket s;
    s.protocol = "tcp";
    s.inode = inode;
    s.uid = ::geteuid();  // the fixture's directories are the test's own
    return s;
  }
  testing::FixtureTree tree;
};

// Each process is read when first seen; later cycles read descriptors only for a socket no known
// process holds, and a socket no process holds is looked for once.
TEST(SocketOwners, ReadsAProcessWhenFirstSeenAndAgainOnlyForAnUnknownSocket) {
  OwnersTree t;
  t.Link(100, 3, "socket:[11]");
  t.Link(200, 4, "socket:[22]");
  t.Link(200, 5, "/dev/null");
  SocketOwners owners(t.tree.root());
  std::vector<Socket> rows = {OwnersTree::Row(11), OwnersTree::Row(22)};
  owners.Refresh(rows);
  EXPECT_EQ(owners.Owner(11), 100);
  EXPECT_EQ(owners.Owner(22), 200);
  EXPECT_EQ(owners.LastScans(), 2u);
  owners.Refresh(rows);
  EXPECT_EQ(owners.LastScans(), 0u) << "nothing new: no descriptor read";

  // A new process is read, alone.
  t.Link(300, 3, "socket:[33]");
  rows.push_back(OwnersTree::Row(33));
  owners.Refresh(rows);
  EXPECT_EQ(owners.Owner(33), 300);
  EXPECT_EQ(owners.LastScans(), 1u);

  // A known process opens another socket: the processes of its user are read again.
  t.Link(100, 7, "socket:[44]");
  rows.push_back(OwnersTree::Row(44));
  owners.Refresh(rows);
  EXPECT_EQ(owners.Owner(44), 100);
  EXPECT_EQ(owners.LastScans(), 3u);

  // A process gone gives its sockets up; a socket no process holds is looked for once.
  t.Gone(200);
  rows.push_back(OwnersTree::Row(55));
  owners.Refresh(rows);
  EXPECT_EQ(owners.Owner(22), 0);
  EXPECT_EQ(owners.Owner(55), 0);
  EXPECT_EQ(owners.Owner(11), 100);
  owners.Refresh(rows);
  EXPECT_EQ(owners.LastScans(), 0u);
}

TEST(SocketOwners, ThisProcessOwnsItsSocketOnTheRealProc) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  Socket row;
  row.inode = st.st_ino;
  row.uid = ::geteuid();
  SocketOwners owners;
  owners.Refresh({row});
  EXPECT_EQ(owners.Owner(st.st_ino), ::getpid());
  ::close(fd);
}

}  // namespace
}  // namespace kesti::sysinfo
