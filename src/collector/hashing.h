// The one routine for every digest the agent takes of a file: SHA-256 through OpenSSL in large
// blocks, from a descriptor opened without blocking (a FIFO dropped in a watched directory
// cannot stall a collector) and checked to be a regular file, so the bytes hashed are the bytes of
// the file that was checked. Collectors hash at most 200 MiB: a larger file, or one that grows
// past that while read, is an error of kind kTooLarge, never the digest of a part.
#pragma once

#include <cstdint>
#include <limits>
#include <stop_token>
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
// Copies what fd holds from where it stands to out in the same pass that hashes it, whatever its
// size (for files the agent itself moves): the digest and the number of bytes, which describe
// exactly the bytes written. A fired token ends the copy as an error of kind kCancelled.
base::Result<std::pair<std::string, uint64_t>> sha256CopyDescriptor(int fd, int out,
                                                                    std::stop_token token = {});
// The digest of a whole regular file, whatever its size (for files the agent itself moves).
base::Result<std::string> sha256File(const std::string& path);
// A file larger than the limit at the open is errHashTooLarge with its path and size, before any
// byte is read.
base::Result<std::string> sha256FileLimited(const std::string& path);

}  // namespace kesti::collector
