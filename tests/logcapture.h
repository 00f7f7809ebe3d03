// Points the loggers at a temporary file for the life of the object and reads what was written:
// every line, repeats included (the repeat window is a test of its own).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "logger/logger.h"
#include "testutil.h"

namespace kesti::testing {

class LogCapture {
 public:
  LogCapture() : path_(dir_ / "log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    logger::InitTo(false, fd_);
    logger::SetRepeatWindow(std::chrono::milliseconds(0));
  }
  ~LogCapture() {
    logger::InitTo(false, 2);
    logger::SetRepeatWindow(std::chrono::minutes(1));
    ::close(fd_);
  }
  std::string Text() const { return base::ReadFile(path_).value_or(""); }
  // Forgets what was written so far.
  void Clear() { (void)!::ftruncate(fd_, 0); }
  size_t Count(const std::string& needle) const {
    std::string t = Text();
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }
  // Waits (real time, at most limit) until needle has been logged at least n times.
  bool WaitFor(const std::string& needle, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(needle) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
};

}  // namespace kesti::testing
