// A small HTTP/1.1 server on 127.0.0.1 for tests: each request is answered by a handler, or
// held without an answer until the server stops.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesti::testing {

struct HttpRequest {
  std::string method, path, headers, body;
};

struct HttpResponse {
  int status = 200;
  std::string body;
};

class LocalHttpServer {
 public:
  // A handler that returns nullopt leaves the request unanswered.
  using Handler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

  explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalHttpServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      HttpRequest req;
      if (!readRequest(fd, req)) {
        ::close(fd);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      auto resp = handler_(req);
      if (!resp) {
        held_.push_back(fd);
        continue;
      }
      std::string out = "HTTP/1.1 " + std::to_string(resp->status) +
                        " X\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(resp->body.size()) + "\r\nConnection: close\r\n\r\n" +
                        resp->body;
      (void)!::write(fd, out.data(), out.size());
      ::close(fd);
    }
  }

  bool readRequest(int fd, HttpRequest& req) {
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t want = 0;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        std::string head = data.substr(0, header_end);
        size_t cl = head.find("Content-Length: ");
        if (cl == std::string::npos) cl = head.find("content-length: ");
        want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        req.method = head.substr(0, sp1);
        req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        req.headers = head;
      }
      if (data.size() >= header_end + 4 + want) {
        req.body = data.substr(header_end + 4, want);
        return true;
      }
    }
    return false;
  }

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::vector<int> held_;
};

}  // namespace kesti::testing
