// Starts the Kafka-protocol test broker (tests/peers/kafka_mock_broker) for one test, and reads
// what reached a topic with kcat, an independent client.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "test_paths.h"
#include "testutil.h"

namespace kesti::testing {

// Key and value of every message of topic, read with kcat from the beginning; extra holds more
// kcat options (TLS settings), runner a command that runs kcat (nsenter into a namespace).
inline std::vector<std::pair<std::string, std::string>> KcatRead(const std::string& bootstrap,
                                                                 const std::string& topic,
                                                                 const std::string& extra = "",
                                                                 const std::string& runner = "") {
  std::string cmd = runner + " timeout 30 kcat -C -q -b " + bootstrap + " " + extra + " -t " +
                    topic + " -e -f '%k\\t%s\\n' 2>/dev/null";
  std::vector<std::pair<std::string, std::string>> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  ::pclose(p);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string line = all.substr(pos, nl - pos);
    pos = nl == std::string::npos ? all.size() : nl + 1;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

// Sends each value (one line each, no key) to topic with kcat; true when kcat succeeded.
inline bool KcatProduce(const std::string& bootstrap, const std::string& topic,
                        const std::vector<std::string>& values, const std::string& extra = "",
                        const std::string& runner = "") {
  std::string cmd =
      runner + " timeout 30 kcat -P -q -b " + bootstrap + " " + extra + " -t " + topic;
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return false;
  for (const auto& v : values) {
    std::fwrite(v.data(), 1, v.size(), p);
    std::fputc('\n', p);
  }
  return ::pclose(p) == 0;
}

class MockBroker {
 public:
  explicit MockBroker(const std::string& topic) : MockBroker(std::vector<std::string>{topic}) {}
  explicit MockBroker(const std::vector<std::string>& topics) {
    std::vector<std::string> args = {KESTI_MOCK_BROKER};
    args.insert(args.end(), topics.begin(), topics.end());
    Argv exec(args);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // goes with a test that dies
      ::dup2(out[1], 1);
      ::close(out[0]);
      exec.Exec();
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') bootstrap_ += c;
    ::close(out[0]);
  }
  ~MockBroker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Bootstrap() const { return bootstrap_; }
  void Down() { signalAndSettle(SIGUSR1); }
  void Up() { signalAndSettle(SIGUSR2); }
  void FailProduceRequests() { signalAndSettle(SIGHUP); }

  // Key and value of every message of topic, read with kcat from the beginning.
  std::vector<std::pair<std::string, std::string>> Read(const std::string& topic) const {
    return KcatRead(bootstrap_, topic);
  }
  bool Produce(const std::string& topic, const std::vector<std::string>& values) const {
    return KcatProduce(bootstrap_, topic, values);
  }

 private:
  void signalAndSettle(int sig) {
    ::kill(pid_, sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  pid_t pid_ = -1;
  std::string bootstrap_;
};

// The test broker behind a TLS terminator (tests/peers/tls_broker.sh): certificates in dir.
class TlsBroker {
 public:
  explicit TlsBroker(const std::string& dir, const std::string& topic) : dir_(dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // goes with a test that dies
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(KESTI_TLS_BROKER, KESTI_TLS_BROKER, dir.c_str(), KESTI_MOCK_BROKER, topic.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') bootstrap_ += c;
    ::close(out[0]);
  }
  ~TlsBroker() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Bootstrap() const { return bootstrap_; }
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  std::string CertFile() const { return dir_ + "/srv.pem"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::string bootstrap_;
};

}  // namespace kesti::testing
