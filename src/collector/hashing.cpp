#include "collector/hashing.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/hex.h"

namespace kesti::collector {

namespace {

constexpr size_t kBlock = 1 << 20;

}  // namespace

base::Error errHashTooLarge() {
  return base::Error("file exceeds max hash size", base::ErrorKind::kTooLarge);
}

namespace {

// Reads fd to its end or to stop bytes, hashing what it reads and writing it to out when out is
// not -1; total receives the bytes read.
base::Result<std::string> digest(int fd, uint64_t stop, int out, uint64_t& total,
                                 std::stop_token token) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error("sha256: no digest context");
  }
  std::vector<char> buf(kBlock);
  total = 0;
  while (total < stop) {
    if (token.stop_requested()) return base::Error("interrompu", base::ErrorKind::kCancelled);
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), stop - total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read", errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    if (out >= 0) {
      if (auto w = base::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
        return w.error();
      }
    }
    total += static_cast<uint64_t>(n);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), d, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(d), len));
}

}  // namespace

base::Result<std::string> sha256Descriptor(int fd, uint64_t limit) {
  const uint64_t stop = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
  uint64_t total = 0;
  auto d = digest(fd, stop, -1, total, {});
  if (d && limit != std::numeric_limits<uint64_t>::max() && total > limit) return errHashTooLarge();
  return d;
}

base::Result<std::pair<std::string, uint64_t>> sha256CopyDescriptor(int fd, int out,
                                                                    std::stop_token token) {
  uint64_t total = 0;
  auto d = digest(fd, std::numeric_limits<uint64_t>::max(), out, total, token);
  if (!d) return d.error();
  return std::pair{*d, total};
}

base::Result<std::string> sha256File(const std::string& path) {
  auto f = base::RegularFile::Open(path);
  if (!f) return f.error();
  return sha256Descriptor(f->fd());
}

base::Result<std::string> sha256FileLimited(const std::string& path) {
  auto f = base::RegularFile::Open(path);
  if (!f) return f.error();
  if (f->size() > kMaxHashSize) {
    return base::Error(
        errHashTooLarge().Message() + ": " + path + " (" + std::to_string(f->size()) + " bytes)",
        base::ErrorKind::kTooLarge);
  }
  return sha256Descriptor(f->fd(), kMaxHashSize);
}

}  // namespace kesti::collector
