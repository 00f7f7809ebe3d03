#include "kernel/uevent_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>

namespace kesti::kernel {
namespace {

using namespace std::string_literals;

TEST(UEventWatch, Decoding) {
  auto usb = DecodeUEvent(
      "add@/devices/pci0000:00/0000:00:14.0/usb1/1-2\0ACTION=add\0"
      "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0"
      "PRODUCT=781/5581/100\0SEQNUM=4711\0"s);
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->action, "add");
  EXPECT_EQ(usb->devpath, "/devices/pci0000:00/0000:00:14.0/usb1/1-2");
  EXPECT_EQ(usb->subsystem, "usb");
  EXPECT_EQ(usb->devtype, "usb_device");

  // Without an ACTION field the header says it; a last field without its NUL still counts.
  auto bare = DecodeUEvent("remove@/devices/x\0SUBSYSTEM=block"s);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->action, "remove");
  EXPECT_EQ(bare->devpath, "/devices/x");
  EXPECT_EQ(bare->subsystem, "block");
  EXPECT_EQ(bare->devtype, "");

  for (std::string bad :
       {"libudev\0\xfe\xed\xca\xfe"s, "add@/devices/x\0ACTION=add\0"s, ""s,
        "@/devices/x\0SUBSYSTEM=usb\0"s, "add@\0SUBSYSTEM=usb\0"s, "noheader\0SUBSYSTEM=usb\0"s}) {
    EXPECT_FALSE(DecodeUEvent(bad)) << bad;
  }
}

// A synthetic "change" written to a virtual device's uevent file is announced by the kernel.
TEST(UEventWatch, TheKernelsAnnouncementOfADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto watch = UEventWatch::Open();
  ASSERT_TRUE(watch) << watch.error().Message();
  {
    std::ofstream trigger("/sys/devices/virtual/mem/null/uevent");
    if (!trigger) GTEST_SKIP() << "no writable uevent file";
    trigger << "change";
  }
  bool found = false;
  for (int i = 0; i < 20 && !found; ++i) {
    pollfd p = {(*watch)->Fd(), POLLIN, 0};
    ASSERT_GE(::poll(&p, 1, 100), 0);
    bool overflowed = false;
    for (const auto& e : (*watch)->Read(overflowed)) {
      found |=
          e.action == "change" && e.devpath == "/devices/virtual/mem/null" && e.subsystem == "mem";
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kesti::kernel
