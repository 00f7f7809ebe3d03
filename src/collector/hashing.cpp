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

base::Result<std::string> sha256Descriptor(int fd, uint64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error("sha256: no digest context");
  }
  std::vector<char> buf(kBlock);
  uint64_t total = 0;
  const uint64_t stop = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
  while (total < stop) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), stop - total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read", errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  if (limit != std::numeric_limits<uint64_t>::max() && total > limit) return errHashTooLarge();
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), d, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(d), len));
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
