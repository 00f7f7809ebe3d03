// An SNTP responder on loopback for the tests: it answers each request with its clock shifted by
// an offset, or with one fault (kJunkFirst: a short packet, a client-mode one and one with another
// originate timestamp, then the right answer).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "testutil.h"

namespace kesti::testing {

class SntpPeer {
 public:
  enum class Fault {
    kNone,
    kZeroTransmit,
    kWrongOriginate,
    kClientMode,
    kOtherPort,
    kStratum0,
    kJunkFirst
  };

  explicit SntpPeer(double offset, Fault fault = Fault::kNone) : offset_(offset), fault_(fault) {
    fd_ = open(0);
    other_ = open(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SntpPeer() {
    done_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static int open(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = Inet4("127.0.0.1", port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static void put(uint8_t* p, double unix_seconds) {
    double ntp = unix_seconds + 2208988800.0;
    auto secs = static_cast<uint32_t>(ntp);
    auto frac = static_cast<uint32_t>((ntp - secs) * 4294967296.0);
    for (int i = 0; i < 4; ++i) {
      p[i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
      p[4 + i] = static_cast<uint8_t>(frac >> (24 - 8 * i));
    }
  }
  void serve() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t req[48];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len) != 48) {
        continue;
      }
      uint8_t ans[48] = {};
      ans[0] = fault_ == Fault::kClientMode ? 0x1B : 0x1C;  // version 3, server mode
      ans[1] = fault_ == Fault::kStratum0 ? 0 : 2;
      std::memcpy(ans + 24, req + 40, 8);  // originate = the request's transmit
      if (fault_ == Fault::kWrongOriginate) ans[31] ^= 1;
      double now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      put(ans + 32, now + offset_);
      put(ans + 40, now + offset_);
      if (fault_ == Fault::kZeroTransmit) std::memset(ans + 40, 0, 8);
      int out = fault_ == Fault::kOtherPort ? other_ : fd_;
      if (fault_ == Fault::kJunkFirst) {
        auto to = reinterpret_cast<sockaddr*>(&from);
        ::sendto(out, "junk", 4, 0, to, len);
        uint8_t other[48];
        std::memcpy(other, ans, sizeof other);
        other[0] = 0x1B;  // client mode
        ::sendto(out, other, sizeof other, 0, to, len);
        other[0] = ans[0];
        other[31] ^= 1;  // another request's
        ::sendto(out, other, sizeof other, 0, to, len);
      }
      ::sendto(out, ans, sizeof ans, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  const double offset_;
  const Fault fault_;
  int fd_ = -1, other_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace kesti::testing
