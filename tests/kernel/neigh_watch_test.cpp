#include "kernel/neigh_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "testutil.h"

namespace kesti::kernel {
namespace {

std::string attribute(uint16_t type, const void* data, size_t size) {
  rtattr a{};
  a.rta_len = static_cast<uint16_t>(sizeof a + size);
  a.rta_type = type;
  std::string out(reinterpret_cast<const char*>(&a), sizeof a);
  out.append(static_cast<const char*>(data), size);
  out.resize(RTA_ALIGN(out.size()), '\0');
  return out;
}

std::string neighbourMessage(uint16_t type, const char* ip, const std::string& mac,
                             int ifindex = 3) {
  ndmsg nd{};
  nd.ndm_family = AF_INET;
  nd.ndm_ifindex = ifindex;
  std::string body(reinterpret_cast<const char*>(&nd), sizeof nd);
  body.resize(NLMSG_ALIGN(body.size()), '\0');
  in_addr dst;
  ::inet_pton(AF_INET, ip, &dst);
  body += attribute(NDA_DST, &dst, sizeof dst);
  if (!mac.empty()) body += attribute(NDA_LLADDR, mac.data(), mac.size());
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + body.size());
  h.nlmsg_type = type;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out += body;
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

TEST(DecodeNeighbourMessages, NewAndDeletedEntriesAndCutMessages) {
  const std::string mac("\x02\x00\x5e\x00\x00\x01", 6);
  const std::string buf = neighbourMessage(RTM_NEWNEIGH, "198.51.100.1", mac) +
                          neighbourMessage(RTM_DELNEIGH, "198.51.100.9", "", 4);
  std::vector<NeighbourChange> out;
  DecodeNeighbourMessages(buf, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].deleted);
  EXPECT_EQ(out[0].ip, "198.51.100.1");
  EXPECT_EQ(out[0].mac, "02:00:5e:00:00:01");
  EXPECT_EQ(out[0].ifindex, 3);
  EXPECT_TRUE(out[1].deleted);
  EXPECT_EQ(out[1].mac, "");

  // Every cut of a message decodes to nothing, without reading past the bytes.
  const std::string one = neighbourMessage(RTM_NEWNEIGH, "198.51.100.1", mac);
  for (size_t cut = 0; cut < one.size(); ++cut) {
    out.clear();
    DecodeNeighbourMessages(std::string_view(one).substr(0, cut), out);
    EXPECT_TRUE(out.empty()) << cut;
  }
}

// In a namespace with a veth pair, replacing the gateway's hardware address is announced at once.
TEST(NeighbourWatch, AnnouncesAReplacedHardwareAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork());
    ASSERT_EQ(std::system("ip link add kv0 type veth peer name kv1 && ip addr add "
                          "198.51.100.2/24 dev kv0 && ip link set kv0 up && ip link set kv1 up"),
              0);
    auto watch = NeighbourWatch::Open();
    ASSERT_TRUE(watch) << watch.error().Message();
    ASSERT_EQ(std::system("ip neigh replace 198.51.100.1 lladdr 02:00:5e:00:00:01 dev kv0 nud "
                          "permanent && ip neigh replace 198.51.100.1 lladdr 02:00:5e:00:00:02 "
                          "dev kv0 nud permanent"),
              0);
    pollfd p{(*watch)->Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    bool overflowed = false;
    auto changes = (*watch)->Read(overflowed);
    EXPECT_FALSE(overflowed);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().ip, "198.51.100.1");
    EXPECT_EQ(changes.back().mac, "02:00:5e:00:00:02");
  }).join();
}

}  // namespace
}  // namespace kesti::kernel
