// The host record the benchmarks' events are made from.
#pragma once

#include "ucef/event.h"

namespace kesti::bench {

inline ucef::HostInfo SampleHost() {
  ucef::HostInfo host;
  host.equipment_id = "0b5f6a43-8d0e-4c1a-9f3e-2a7b6c5d4e3f";
  host.equipment_type = "workstation";
  host.hostname = "bench-host";
  host.ip_address = "10.0.0.5";
  host.mac_address = "aa:bb:cc:dd:ee:ff";
  host.os = "linux";
  host.os_version = "12.11";
  host.location = "Bureau";
  return host;
}

}  // namespace kesti::bench
