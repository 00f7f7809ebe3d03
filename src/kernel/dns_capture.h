// The names the host asks the DNS for, heard on the wire: a packet socket on every interface,
// loopback included, with a classic BPF filter that passes only DNS queries (UDP or TCP to port
// 53, IPv4 or IPv6), read by a thread of its own into bounded sets of distinct names that a
// collector takes once per cycle. Each name is judged as it is heard: the ones the judge calls
// suspicious have a bound of their own, so that a flood of harmless names cannot push them out.
// Queries the host sends are told from queries other hosts send to it (those are only counted),
// and the packets the socket's queue dropped are counted. Needs CAP_NET_RAW.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
// The addresses (A and AAAA records, as text) of an answer (response, no error); empty when there
// is none or the message is malformed.
std::vector<std::string> DecodeDnsAddressAnswer(std::string_view msg);
// Whether name is a host name: labels of letters, digits and hyphens, 1 to 63 bytes each, 253
// bytes in all, a final dot allowed.
bool IsHostName(std::string_view name);
// The reverse-lookup name of an address ("4.3.2.1.in-addr.arpa", nibbles under "ip6.arpa");
// empty when ip is not an address.
std::string ReverseLookupName(const std::string& ip);
// The DNS message a packet holds, from its IP header on (UDP payload; TCP payload after its
// two-byte length); empty when the packet is not a query to port 53 or is cut short.
std::string_view DnsMessageOfPacket(std::string_view packet);

class DnsCapture {
 public:
  // Distinct names held between two takes: at most kMaxNames + kMaxSuspicious names of at most
  // 255 bytes, under 3 MB with the sets that index them.
  static constexpr size_t kMaxNames = 5000;
  static constexpr size_t kMaxSuspicious = 2000;
  static constexpr int kReceiveBuffer = 4 << 20;

  using Judge = std::function<bool(std::string_view name)>;

  struct Taken {
    std::vector<std::string> names;   // distinct, in the order first heard, suspicious first
    uint64_t dropped = 0;             // queries of names past kMaxNames, repeats included
    uint64_t suspicious_dropped = 0;  // the same, of suspicious names past kMaxSuspicious
    uint64_t malformed = 0;           // queries whose question did not decode
    uint64_t received = 0;            // queries other hosts sent to this one
    uint64_t socket_drops = 0;        // packets the socket's queue had no room for
  };

  // Opens the socket and starts the thread ("kesti-dnscap"); judge (may be empty) picks the
  // names that are always kept.
  static base::Result<std::unique_ptr<DnsCapture>> Start(Judge judge = {});
  ~DnsCapture();
  DnsCapture(const DnsCapture&) = delete;
  DnsCapture& operator=(const DnsCapture&) = delete;

  // What was heard since the previous take.
  Taken Take();
  // Queries read from the socket since the start, however they were counted (for tests and the
  // benchmark, to know a burst has been read).
  uint64_t Heard() const { return heard_.load(); }
  void Stop();

 private:
  DnsCapture(int fd, int stop_fd, Judge judge)
      : fd_(fd), stop_fd_(stop_fd), judge_(std::move(judge)) {}
  void run();
  // One packet; sent: the host sent it (else another host sent it to this one).
  void add(std::string_view packet, bool sent);

  const int fd_, stop_fd_;
  const Judge judge_;
  std::mutex mu_;  // guards held_, suspicious_ and seen_
  Taken held_;
  std::vector<std::string> suspicious_;
  std::unordered_set<std::string> seen_;  // the names held, never more
  std::atomic<uint64_t> heard_{0};
  std::thread thread_;
};

}  // namespace kesti::kernel
