#include "kernel/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "testutil.h"

namespace kesti::kernel {
namespace {

// One netlink message of type with body, aligned as the kernel writes them.
std::string message(uint16_t type, const void* body, size_t size, uint32_t seq = 1) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + size);
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(static_cast<const char*>(body), size);
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

std::string socketRecord(uint8_t family, const char* src, uint16_t sport, const char* dst,
                         uint16_t dport, uint8_t state, uint32_t uid, uint32_t inode) {
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = state;
  m.id.idiag_sport = htons(sport);
  m.id.idiag_dport = htons(dport);
  ::inet_pton(family, src, m.id.idiag_src);
  ::inet_pton(family, dst, m.id.idiag_dst);
  m.idiag_uid = uid;
  m.idiag_inode = inode;
  return message(SOCK_DIAG_BY_FAMILY, &m, sizeof m);
}

TEST(DecodeInetDiag, RowsThenTheEndOfTheDump) {
  const std::string buf = socketRecord(AF_INET, "203.0.113.7", 8443, "0.0.0.0", 0, 10, 1000, 42) +
                          socketRecord(AF_INET6, "::1", 5000, "2001:db8::5", 6000, 1, 0, 43) +
                          message(NLMSG_DONE, "", 0);
  std::vector<sysinfo::Socket> rows;
  int err = 0;
  ASSERT_EQ(DecodeInetDiag(buf, IPPROTO_TCP, rows, err), DiagStatus::kDone);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].protocol, "tcp");
  EXPECT_EQ(rows[0].local_ip, "203.0.113.7");
  EXPECT_EQ(rows[0].local_port, 8443);
  EXPECT_EQ(rows[0].remote_ip, "0.0.0.0");
  EXPECT_EQ(rows[0].state, 10);
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[0].inode, 42u);
  EXPECT_EQ(rows[1].protocol, "tcp6");
  EXPECT_EQ(rows[1].remote_ip, "2001:db8::5");
  EXPECT_EQ(rows[1].remote_port, 6000);
  EXPECT_EQ(rows[1].state, 1);

  // UDP rows are named as their tables are.
  rows.clear();
  EXPECT_EQ(
      DecodeInetDiag(socketRecord(AF_INET6, "::", 53, "::", 0, 7, 0, 1), IPPROTO_UDP, rows, err),
      DiagStatus::kMore);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].protocol, "udp6");
}

TEST(DecodeInetDiag, RefusalsAndCutRecords) {
  std::vector<sysinfo::Socket> rows;
  int err = 0;
  nlmsgerr e{};
  e.error = -EPERM;
  EXPECT_EQ(DecodeInetDiag(message(NLMSG_ERROR, &e, sizeof e), IPPROTO_TCP, rows, err),
            DiagStatus::kError);
  EXPECT_EQ(err, EPERM);

  // A message cut short ends the decoding; what came before it stays.
  const std::string whole = socketRecord(AF_INET, "10.0.0.1", 1, "10.0.0.2", 2, 1, 0, 7);
  std::string buf = whole + whole.substr(0, whole.size() - 8);
  EXPECT_EQ(DecodeInetDiag(buf, IPPROTO_TCP, rows, err), DiagStatus::kMore);
  EXPECT_EQ(rows.size(), 1u);
  // A record too short for a socket, and one of another family, are passed over.
  rows.clear();
  char tiny[8] = {};
  buf = message(SOCK_DIAG_BY_FAMILY, tiny, sizeof tiny) +
        socketRecord(AF_UNIX, "0.0.0.0", 0, "0.0.0.0", 0, 1, 0, 9) + whole;
  EXPECT_EQ(DecodeInetDiag(buf, IPPROTO_TCP, rows, err), DiagStatus::kMore);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].inode, 7u);
  // A message whose padding would pass the end of the datagram ends it.
  nlmsghdr odd{};
  odd.nlmsg_len = sizeof odd + 1;
  odd.nlmsg_type = 0x77;
  std::string padded(reinterpret_cast<const char*>(&odd), sizeof odd);
  padded += '\x01';
  padded += '\x02';
  rows.clear();
  EXPECT_EQ(DecodeInetDiag(padded, IPPROTO_TCP, rows, err), DiagStatus::kMore);
  EXPECT_TRUE(rows.empty());
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    rows.clear();
    (void)DecodeInetDiag(std::string_view(whole).substr(0, cut), IPPROTO_TCP, rows, err);
    EXPECT_TRUE(rows.empty()) << cut;
  }
}

uint64_t inodeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

const sysinfo::Socket* rowWithInode(const std::vector<sysinfo::Socket>& rows, uint64_t inode) {
  for (const auto& r : rows) {
    if (r.inode == inode) return &r;
  }
  return nullptr;
}

// The real table of a network namespace of the test's own: a listener on a documentation
// address, a client connected to it and the accepted end, and a bound UDP socket.
TEST(SockDiag, TheTableOfANamespaceWithItsStatesAndOwnersInodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace)";
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork({"203.0.113.7/32"}));

    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(8443);
    ::inet_pton(AF_INET, "203.0.113.7", &at.sin_addr);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    int udp = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(5353);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&any6), sizeof any6), 0);

    auto diag = SockDiag::Open();
    ASSERT_TRUE(diag) << diag.error().Message();
    for (int round = 0; round < 2; ++round) {  // the descriptor serves every read
      auto rows = (*diag)->Read();
      ASSERT_TRUE(rows) << rows.error().Message();
      EXPECT_EQ(rows->size(), 4u);
      const auto* l = rowWithInode(*rows, inodeOf(listener));
      ASSERT_TRUE(l);
      EXPECT_EQ(l->protocol, "tcp");
      EXPECT_EQ(l->state, 10);  // listen
      EXPECT_EQ(l->local_ip, "203.0.113.7");
      EXPECT_EQ(l->local_port, 8443);
      const auto* c = rowWithInode(*rows, inodeOf(client));
      const auto* a = rowWithInode(*rows, inodeOf(accepted));
      ASSERT_TRUE(c && a);
      EXPECT_EQ(c->state, 1);  // established
      EXPECT_EQ(c->remote_port, 8443);
      EXPECT_EQ(a->local_port, 8443);
      EXPECT_EQ(a->remote_port, c->local_port);
      EXPECT_EQ(c->uid, 0u);
      const auto* u = rowWithInode(*rows, inodeOf(udp));
      ASSERT_TRUE(u);
      EXPECT_EQ(u->protocol, "udp6");
      EXPECT_EQ(u->local_port, 5353);
      EXPECT_EQ(u->local_ip, "::");
    }
    // Established IPv4 TCP to port 8443 only, the kernel filtering: the client, not the
    // listener (not established), the accepted end (its remote port is the client's) or UDP.
    auto to_port = (*diag)->Read(AF_INET, IPPROTO_TCP, 1U << 1, 8443);
    ASSERT_TRUE(to_port) << to_port.error().Message();
    ASSERT_EQ(to_port->size(), 1u);
    EXPECT_EQ((*to_port)[0].inode, inodeOf(client));
    auto none = (*diag)->Read(AF_INET, IPPROTO_TCP, 1U << 1, 443);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_TRUE(none->empty());
    auto established = (*diag)->Read(AF_INET, IPPROTO_TCP, 1U << 1);
    ASSERT_TRUE(established) << established.error().Message();
    EXPECT_EQ(established->size(), 2u);
    for (int fd : {listener, client, accepted, udp}) ::close(fd);
  }).join();
}

}  // namespace
}  // namespace kesti::kernel
