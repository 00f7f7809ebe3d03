#include "collectors/host/usb.h"

#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/text.h"
#include "base/thread.h"
#include "kernel/uevent_watch.h"
#include "logger/logger.h"

namespace kesti::collectors {

namespace {

constexpr size_t kMaxAttribute = 4096;
// After an announcement, the device's attributes are read once the kernel has settled it.
constexpr auto kSettle = std::chrono::milliseconds(200);

std::string attribute(const std::string& dir, const char* name) {
  auto text = base::ReadFileLimited(dir + "/" + name, kMaxAttribute);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

std::vector<std::string> namesOf(const std::vector<USBDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.name);
  return out;
}

ucef::Json listOf(const std::vector<USBDevice>& devices) {
  auto a = ucef::Json::MakeArray();
  for (const auto& d : devices) a.Push(d.ToJson());
  return a;
}

}  // namespace

ucef::Json USBDevice::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  j.Add("name", name);
  if (!vendor_id.empty()) j.Add("vendor_id", vendor_id);
  if (!product_id.empty()) j.Add("product_id", product_id);
  if (!manufacturer.empty()) j.Add("manufacturer", manufacturer);
  if (!serial.empty()) j.Add("serial", serial);
  return j;
}

std::map<std::string, USBDevice> ListUSBDevices(const std::string& root) {
  const std::string dir = root.empty() || root == "/" ? std::string("/sys/bus/usb/devices")
                                                      : base::JoinPath(root, "sys/bus/usb/devices");
  std::map<std::string, USBDevice> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') entries.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    const std::string dev = dir + "/" + e;
    USBDevice u;
    u.name = attribute(dev, "product");
    if (u.name.empty()) continue;  // an interface, or a device that names no product
    u.vendor_id = attribute(dev, "idVendor");
    u.product_id = attribute(dev, "idProduct");
    u.manufacturer = attribute(dev, "manufacturer");
    u.serial = attribute(dev, "serial");
    out[u.name] = std::move(u);
  }
  return out;
}

USBCollector::USBCollector(base::Duration interval) : USBCollector(interval, Options{}) {}

USBCollector::USBCollector(base::Duration interval, Options options)
    : interval_(interval), opt_(std::move(options)) {}

void USBCollector::InitBaseline() {
  auto now = ListUSBDevices(opt_.root);
  std::lock_guard lock(mu_);
  baseline_ = std::move(now);
}

ucef::EventPtr USBCollector::CollectCycle(const ucef::HostInfo& host) {
  auto now = ListUSBDevices(opt_.root);
  std::vector<USBDevice> added, removed;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, dev] : now) {
      if (!baseline_.contains(name)) added.push_back(dev);
    }
    for (const auto& [name, dev] : baseline_) {
      if (!now.contains(name)) removed.push_back(dev);
    }
    baseline_ = now;
  }
  if (added.empty() && removed.empty()) return nullptr;
  auto d = ucef::Json::MakeRecord();
  if (!added.empty()) d.Add("new_devices", listOf(added));
  if (!removed.empty()) d.Add("removed_devices", listOf(removed));
  d.Add("total_connected", static_cast<int64_t>(now.size()));
  std::string summary =
      !added.empty()
          ? fmt::format("USB: new device(s) inserted: {}", fmt::join(namesOf(added), ", "))
          : fmt::format("USB: device(s) removed: {}", fmt::join(namesOf(removed), ", "));
  auto ev =
      ucef::NewEvent(ucef::EventType::kSecurity, ucef::Severity::kInfo, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(d);
  return ev;
}

void USBCollector::Collect(std::stop_token token, ucef::HostInfo host, collector::EventSink out) {
  InitBaseline();
  std::unique_ptr<kernel::UEventWatch> watch;
  if (opt_.uevents) {
    if (auto w = kernel::UEventWatch::Open()) {
      watch = std::move(*w);
      logger::Printf("[usb] devices every {}, and at once on the kernel's uevents",
                     base::FormatDuration(interval_));
    } else {
      logger::Warnf("[usb] devices every {} only ({})", base::FormatDuration(interval_),
                    w.error().Message());
    }
  }
  SetSource(watch ? "uevent socket, /sys polling" : "/sys polling");
  if (!base::WithStopFd(token, [&](int stop_fd) { run(token, host, out, watch.get(), stop_fd); })) {
    logger::Warnf("[usb] eventfd: {}", std::strerror(errno));
  }
}

void USBCollector::run(std::stop_token token, const ucef::HostInfo& host, collector::EventSink& out,
                       kernel::UEventWatch* watch, int stop_fd) {
  auto send = [&](ucef::EventPtr ev) {
    if (ev && out.TrySend(std::move(ev)) != base::SendStatus::kOk) {
      logger::Warnf("[usb] output channel full, dropping event");
    }
  };
  // The first listing one interval after the start: InitBaseline took the devices present then.
  base::EveryIntervalOrReadable(
      token, stop_fd, interval_, std::chrono::steady_clock::now() + interval_,
      watch ? watch->Fd() : -1, [&] { send(CollectCycle(host)); },
      [&] {
        bool overflowed = false;
        auto events = watch->Read(overflowed);
        const bool usb = overflowed || std::any_of(events.begin(), events.end(), [](const auto& e) {
                           return e.subsystem == "usb" && e.devtype == "usb_device" &&
                                  (e.action == "add" || e.action == "remove");
                         });
        if (!usb) return true;
        // Let the kernel finish the device (and the devices plugged with it), then list.
        pollfd settle = {stop_fd, POLLIN, 0};
        if (::poll(&settle, 1, static_cast<int>(kSettle.count())) > 0) return false;
        watch->Read(overflowed);  // what the settling announced is in this listing
        send(CollectCycle(host));
        return true;
      });
}

}  // namespace kesti::collectors
