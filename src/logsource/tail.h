// Log files read in bounded pieces: the last lines of a file, read from its end (the cost is that
// of the lines returned, not of the file's size), or every line from its start. A line longer than
// the limit is skipped, never the end of the reading.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kesti::logsource {

struct TailOptions {
  size_t max_line = 64 * 1024;  // longer lines are skipped
  // How far back a reading goes at most, whatever it found: a file of overlong lines is not read
  // whole. Default: n lines of max_line.
  size_t max_scan = 0;
};

// The last n complete lines of path, oldest first, a trailing "\r" removed. A last line without
// its line feed counts (a writer may not have ended it yet). The error says why the file could
// not be opened.
base::Result<std::vector<std::string>> LastLines(const std::string& path, size_t n,
                                                 const TailOptions& options = {});

// Every complete line of path from its start, in order, a trailing "\r" removed; a line longer
// than max_line is skipped, never the end of the reading. The error says why the file could not
// be opened.
base::Status ForEachLine(const std::string& path, size_t max_line,
                         const std::function<void(std::string_view)>& fn);

}  // namespace kesti::logsource
