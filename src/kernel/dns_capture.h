// The names the host asks the DNS for, heard on the wire: a packet socket on every interface,
// loopback included, with a classic BPF filter that passes only DNS queries (UDP or TCP to port
// 53, IPv4 or IPv6), read by a thread of its own into a bounded set of distinct names that a
// collector takes once per cycle. Needs CAP_NET_RAW.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/result.h"

namespace kesti::kernel {

// The question name of a DNS query message (no answer: QR clear, one question or more): labels
// of 1 to 63 bytes, 255 bytes in all, no compression pointer. nullopt for anything else.
std::optional<std::string> DecodeDnsQuestion(std::string_view msg);
// A query of qtype (1: an address, 12: a name) for name with id, recursion desired, as a resolver
// library sends it; empty when a label is longer than 63 bytes.
std::string EncodeDnsQuery(std::string_view name, uint16_t id, uint16_t qtype = 1);
// The first name-pointer (PTR) record of an answer (response, no error), with its compression
// followed (at most 16 jumps, 255 bytes); nullopt when there is none or the message is malformed.
std::optional<std::string> DecodeDnsPtrAnswer(std::string_view msg);
// The reverse-lookup name of an address ("4.3.2.1.in-addr.arpa", nibbles under "ip6.arpa");
// empty when ip is not an address.
std::string ReverseLookupName(const std::string& ip);
// The DNS message a packet holds, from its IP header on (UDP payload; TCP payload after its
// two-byte length); empty when the packet is not a query to port 53 or is cut short.
std::string_view DnsMessageOfPacket(std::string_view packet);

class DnsCapture {
 public:
  static constexpr size_t kMaxNames = 5000;  // distinct names held between two takes

  struct Taken {
    std::vector<std::string> names;  // distinct, in the order first heard
    uint64_t dropped = 0;            // distinct names past kMaxNames
    uint64_t malformed = 0;          // queries whose question did not decode
  };

  // Opens the socket and starts the thread ("kesti-dnscap").
  static base::Result<std::unique_ptr<DnsCapture>> Start();
  ~DnsCapture();
  DnsCapture(const DnsCapture&) = delete;
  DnsCapture& operator=(const DnsCapture&) = delete;

  // What was heard since the previous take.
  Taken Take();
  void Stop();

 private:
  DnsCapture(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  void run();
  void add(std::string_view packet);

  const int fd_, stop_fd_;
  std::mutex mu_;  // guards held_ and seen_
  Taken held_;
  std::unordered_set<std::string> seen_;
  std::thread thread_;
};

}  // namespace kesti::kernel
