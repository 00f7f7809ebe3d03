// "network": one event per interval with the interfaces, the socket table (each connection with
// its process and direction), traffic counters and rates, the remote addresses new to the host,
// and the addresses the host contacts at regular intervals (beacons). The table comes from the
// kernel's socket diagnostics (`lsof` when they cannot be read). Where the connection probe
// loads, every TCP connection made since the previous cycle counts too, even one that lasted a
// millisecond: it is a contact of its address at the moment the kernel made it, and listed in
// `recent_connections` once closed; and the attempts the kernel refused tell inbound port scans
// (MEDIUM, `inbound_scans`).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "collector/collector.h"
#include "collectors/network/connections.h"
#include "kernel/bpf_connect.h"
#include "kernel/sock_diag.h"
#include "profile/profile.h"
#include "sysinfo/socket_owners.h"

namespace kesti::collectors {

class NetworkCollector : public collector::TickCollector {
 public:
  static constexpr size_t kMaxConnections = 500;
  static constexpr size_t kMaxRecent = 200;  // connections of one event
  // Connections listed per second of the cycle; a connection between two processes of the host is
  // listed once for each end.
  static constexpr double kRecentPerSecond = 4000;
  // An inbound scan: kScanPorts ports or more of this host tried and refused from one address
  // within kScanWindow.
  static constexpr auto kScanWindow = std::chrono::seconds(60);
  static constexpr size_t kScanPorts = 20;
  static constexpr size_t kMaxScanners = 4096;  // addresses followed at once
  static constexpr size_t kScanPortsListed = 20;

  struct Options {
    bool probe = true;    // load the connection probe
    bool netlink = true;  // read the table from the socket diagnostics (else `lsof` only)
    std::string root = "/";
    pid_t self = ::getpid();  // whose connections are never beacon contacts
    std::string lsof = "lsof";
  };

  NetworkCollector(base::Duration interval, std::shared_ptr<profile::Profile> prof);
  NetworkCollector(base::Duration interval, std::shared_ptr<profile::Profile> prof,
                   Options options);
  std::string_view Name() const override { return "network"; }
  bool ReportsEveryCycle() const override { return true; }

  // Opens the table's socket and the probe, and says which source is in use.
  void Begin(const ucef::HostInfo& host, collector::EventSink& out) override;
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

  // The source in use: "eBPF connection probe + socket diagnostics", "socket diagnostics" or
  // "lsof". Set by Begin (or the first cycle).
  std::string Source();

 private:
  struct Table {
    std::vector<NetworkConnection> rows;
    std::vector<uint64_t> inodes;  // of each row; 0 from lsof
  };
  // The counters of every interface, and the rates since the previous cycle.
  struct IoRates {
    ucef::Json io;  // null when the counters cannot be read
    double sent = 0, recv = 0, ratio = 0;
  };
  void open();
  Table readTable(std::stop_token token);
  // The refused attempts of records noted by who tried; the addresses that tried kScanPorts ports
  // or more within kScanWindow, as the event lists them (their addresses in scanners).
  ucef::Json portScans(const std::vector<kernel::ConnectRecord>& records, base::Time now,
                       const std::function<base::Time(uint64_t)>& wall_of,
                       std::vector<std::string>& scanners);
  IoRates ioRates(base::Time now);
  std::string processName(pid_t pid, std::unordered_map<pid_t, std::string>& cache) const;

  const std::shared_ptr<profile::Profile> prof_;
  const Options opt_;
  std::mutex mu_;  // the whole cycle: an abandoned one may still be running
  bool opened_ = false;
  std::unique_ptr<kernel::SockDiag> diag_;
  std::unique_ptr<kernel::BpfConnect> probe_;
  std::string source_;
  sysinfo::SocketOwners owners_;
  BeaconTracker beacons_;
  uint64_t prev_sent_ = 0, prev_recv_ = 0;
  base::Time prev_io_time_{};
  uint64_t probe_lost_ = 0;  // the probe's total at the previous cycle
  bool losing_ = false;
  // Who accepted a connection: the owner of its listening socket when the kernel announced it
  // (a listener may stop listening once it has its connection, a child may hold the socket
  // later). By local port, remote address and port; the accepted connections the probe saw and
  // that have not closed yet, and the listeners of the last cycles.
  struct Owner {
    pid_t pid = 0;
    std::string name;
  };
  static constexpr size_t kMaxAccepted = 65536;
  std::map<std::string, Owner> accepted_;
  std::map<int, Owner> listeners_;
  // The attempts the kernel refused with a reset, by who tried: each port tried, with when, over
  // the last kScanWindow.
  std::map<std::string, std::map<uint16_t, base::Time>> refused_;
};

}  // namespace kesti::collectors
