#include "collectors/network/dns_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel/dns_capture.h"

namespace kesti::collectors {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The server's socket address; false when server is not an address.
bool serverAddress(const std::string& server, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, server.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
    len = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, server.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> AskNameServers(const std::string& name, uint16_t qtype,
                                          const std::vector<std::string>& servers,
                                          Clock::time_point deadline, int wake_fd) {
  for (const auto& server : servers) {
    if (msLeft(deadline) == 0) break;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!serverAddress(server, ss, len)) continue;
    uint16_t id = 0;
    if (::getrandom(&id, sizeof id, 0) != sizeof id) return std::nullopt;
    std::string q = kernel::EncodeDnsQuery(name, id, qtype);
    if (q.empty()) return std::nullopt;
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connected: only the server's answers reach the socket.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::send(fd, q.data(), q.size(), 0) != static_cast<ssize_t>(q.size())) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    std::optional<std::string> answer;
    while (!answer && msLeft(deadline) > 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(p, wake_fd >= 0 ? 2 : 1, msLeft(deadline)) <= 0) break;
      if (p[1].revents != 0) {
        ::close(fd);
        return std::nullopt;
      }
      char buf[1500];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 12 || static_cast<uint8_t>(buf[0]) != (id >> 8) ||
          static_cast<uint8_t>(buf[1]) != (id & 0xff) || !(buf[2] & 0x80)) {
        continue;
      }
      answer.emplace(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (answer) return answer;
  }
  return std::nullopt;
}

}  // namespace kesti::collectors
