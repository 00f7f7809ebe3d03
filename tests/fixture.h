// Builds small file trees (fake /proc, /sys, /etc) for the readers that take a root directory.
#pragma once

#include <filesystem>
#include <string>

#include "base/files.h"
#include "testutil.h"

namespace kesti::testing {

class FixtureTree {
 public:
  const std::string& root() const { return dir_.path(); }
  // Writes content at root + path, creating directories.
  void Write(const std::string& path, const std::string& content) {
    std::filesystem::path full = dir_.path() + path;
    std::filesystem::create_directories(full.parent_path());
    (void)base::WriteFileAtomic(full.string(), content, 0644);
  }

 private:
  TempDir dir_;
};

}  // namespace kesti::testing
