// The one routine for every digest the agent takes of a file: SHA-256 through OpenSSL in large
// blocks, from a descriptor opened without blocking (a FIFO dropped in a watched directory
// cannot stall a collector) and checked to be a regular file, so the bytes hashed are the bytes of
// the file that was checked. Collectors hash at most 200 MiB: a larger file, or one that grows
// past that while read, is an error of kind kTooLarge, never the digest of a part.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/files.h"
#include "base/result.h"

namespace kesti::collector {

inline constexpr uint64_t kMaxHashSize = 209715200;

// "file exceeds max hash size", of kind kTooLarge.
base::Error errHashTooLarge();

// The digest of what fd holds from where it stands, reading at most limit + 1 bytes: past limit
// it is errHashTooLarge.
base::Result<std::string> sha256Descriptor(int fd,
                                           uint64_t limit = std::numeric_limits<uint64_t>::max());
// The digest of a whole regular file, whatever its size (for files the agent itself moves).
base::Result<std::string> sha256File(const std::string& path);
// A file larger than the limit at the open is errHashTooLarge with its path and size, before any
// byte is read.
base::Result<std::string> sha256FileLimited(const std::string& path);

}  // namespace kesti::collector
