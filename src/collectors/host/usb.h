// "usb": USB devices plugged in or removed while the agent runs, from the kernel's USB device
// directory. The devices present at the start are the baseline. A listing every interval, and at
// once when the kernel announces a USB device added or removed (uevents). An event only when
// something changed.
#pragma once

#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "collector/collector.h"

namespace kesti::kernel {
class UEventWatch;
}

namespace kesti::collectors {

struct USBDevice {
  std::string name, vendor_id, product_id, manufacturer, serial;
  ucef::Json ToJson() const;
};

// The devices of <root>/sys/bus/usb/devices that have a product name, by that name (two devices
// of one name are one, the last listed winning).
std::map<std::string, USBDevice> ListUSBDevices(const std::string& root);

class USBCollector : public collector::Collector {
 public:
  struct Options {
    std::string root = "/";
    bool uevents = true;  // list again at once when the kernel announces a USB device
  };
  explicit USBCollector(base::Duration interval);
  USBCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "usb"; }
  void Collect(std::stop_token token, ucef::HostInfo host, collector::EventSink out) override;

  // The devices present now become the baseline.
  void InitBaseline();
  // One listing against the baseline: its event, or none when nothing changed.
  ucef::EventPtr CollectCycle(const ucef::HostInfo& host);

 private:
  void run(std::stop_token token, const ucef::HostInfo& host, collector::EventSink& out,
           kernel::UEventWatch* watch, int stop_fd);

  const base::Duration interval_;
  const Options opt_;
  std::mutex mu_;  // guards baseline_
  std::map<std::string, USBDevice> baseline_;
};

}  // namespace kesti::collectors
