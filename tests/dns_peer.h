// A name server on 127.0.0.1:53 of the namespace of the thread that makes it, written for the
// tests: for each question, answer(name, qtype) gives the answer record's data (an address's four
// bytes, a name in wire form from DnsName) or nullopt for NXDOMAIN; while silent, it answers
// nothing.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "testutil.h"

namespace kesti::testing {

// "a.example" in the wire form of a name.
inline std::string DnsName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  out += '\0';
  return out;
}

class LocalResolver {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& name, uint16_t qtype)>;

  explicit LocalResolver(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = Inet4("127.0.0.1", 53);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalResolver() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool Ok() const { return ok_; }
  int Questions() const { return questions_; }
  std::atomic<bool> silent{false};

 private:
  void serve() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      ++questions_;
      if (silent) continue;
      std::string name;
      size_t at = 12;
      while (at < static_cast<size_t>(n) && q[at] != 0 && at + 1 + q[at] < static_cast<size_t>(n)) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + at + 1), q[at]);
        at += 1 + q[at];
      }
      if (at + 5 > static_cast<size_t>(n)) continue;
      const auto qtype = static_cast<uint16_t>((q[at + 1] << 8) | q[at + 2]);
      std::string a(reinterpret_cast<char*>(q), at + 5);
      a[2] = static_cast<char>(0x81);
      if (auto data = answer_(name, qtype)) {
        a[3] = static_cast<char>(0x80);
        a[7] = 1;  // one answer: a pointer to the question's name
        a += std::string("\xc0\x0c", 2);
        a += static_cast<char>(qtype >> 8);
        a += static_cast<char>(qtype & 0xff);
        a += std::string("\0\x01\0\0\0\x3c", 6);
        a += static_cast<char>(data->size() >> 8);
        a += static_cast<char>(data->size() & 0xff);
        a += *data;
      } else {
        a[3] = static_cast<char>(0x83);  // NXDOMAIN
      }
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  const Answer answer_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<int> questions_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace kesti::testing
