#include "security/signing.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/hex.h"
#include "base/loss.h"
#include "base/state.h"
#include "base/text.h"
#include "base/thread.h"
#include "logger/logger.h"
#include "ucef/wire_pool.h"

namespace kesti::security {

namespace {

// A keyed HMAC-SHA256 context per thread, keyed once: each MAC after the first only restarts it
// with the key it already holds, instead of fetching the algorithm and hashing the key again.
class KeyedMac {
 public:
  ~KeyedMac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  bool Compute(std::string_view bytes, std::string_view key, unsigned char* out, size_t* len) {
    if (!ctx_) {
      mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
      if (!ctx_) return false;
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    bool rekey = !keyed_ || key != key_;
    if (rekey) {
      keyed_ = false;
      if (EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                       params) != 1) {
        return false;
      }
      key_.assign(key);
      keyed_ = true;
    } else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {
      return false;
    }
    return EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size()) == 1 &&
           EVP_MAC_final(ctx_, out, len, EVP_MAX_MD_SIZE) == 1;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
  bool keyed_ = false;
};

std::string hmac(std::string_view bytes, std::string_view key) {
  thread_local KeyedMac keyed;
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!keyed.Compute(bytes, key, mac, &len)) {
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac, &n);
    len = n;
  }
  return std::string(reinterpret_cast<char*>(mac), len);
}

}  // namespace

const base::StateFile kKeyFile("agent.key", "the event signing key");
const base::StateFile kSequenceFile("agent-sequence", "the last event number reserved");

std::vector<std::string> keyLocations(const base::StateLocations& state) {
  std::vector<std::string> out;
  if (const char* env = std::getenv("NORVA_AGENT_KEY_PATH"); env && *env) out.emplace_back(env);
  for (auto& f : kKeyFile.Paths(state)) out.push_back(std::move(f));
  return out;
}

base::Result<std::string> LoadOrCreateSigningKey(const base::StateLocations& state,
                                                 std::string* replaced) {
  const auto locations = keyLocations(state);
  std::string damaged, why;
  for (const auto& path : locations) {
    struct stat lst, st;
    if (::lstat(path.c_str(), &lst) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return base::Error::Wrap("read signing key", base::ErrnoError("stat " + path, errno));
    }
    const bool resolves = ::stat(path.c_str(), &st) == 0;
    if (S_ISLNK(lst.st_mode) && !resolves && errno == ENOENT) {
      why = "a link to nothing";
    } else if (resolves && S_ISDIR(st.st_mode)) {
      why = "a directory";
    } else {
      auto content = base::ReadFileLimited(path, kMaxKeyFile);
      // A key that is there but cannot be read is never replaced: a new key would silently make
      // every earlier signature and buffered line unverifiable.
      if (!content) return base::Error::Wrap("read signing key", content.error());
      if (content->size() >= kKeySize) return content->substr(0, kKeySize);
      why = content->empty() ? "empty" : std::to_string(content->size()) + " bytes";
    }
    damaged = path;
    break;
  }
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(kKeySize)) != 1) {
    return base::Error::Wrap("generate signing key", base::Error("the random source failed"));
  }
  if (!damaged.empty()) {
    // Kept aside, not overwritten: what it held may still explain earlier signatures.
    auto aside = base::MoveAside(damaged);
    if (!aside) return base::Error::Wrap("move damaged signing key aside", aside.error());
    if (replaced) *replaced = damaged + " was " + why + ", moved to " + *aside;
  }
  for (const auto& path : locations) {
    if (base::MakeDirs(base::DirName(path), 0750) && base::WriteFileAtomic(path, key, 0600)) break;
  }
  return key;
}

base::Result<std::string> LoadSigningKey(const base::StateLocations& state) {
  for (const auto& path : keyLocations(state)) {
    auto content = base::ReadFileLimited(path, kMaxKeyFile);
    if (!content) {
      if (content.error().Kind() == base::ErrorKind::kNotFound) continue;
      return base::Error::Wrap("read signing key", content.error());
    }
    if (content->size() < kKeySize) {
      return base::Error(fmt::format("{}: {} bytes, a key has {}", path, content->size(), kKeySize),
                         base::ErrorKind::kInvalid);
    }
    return content->substr(0, kKeySize);
  }
  return base::Error("no signing key in " + fmt::format("{}", fmt::join(keyLocations(state), ", ")),
                     base::ErrorKind::kNotFound);
}

std::string SignEvent(std::string_view bytes, std::string_view key) {
  return base::HexEncode(hmac(bytes, key));
}

bool VerifyEvent(std::string_view bytes, std::string_view key, std::string_view signature) {
  auto given = base::HexDecode(signature);
  std::string want = hmac(bytes, key);
  if (!given || given->size() != want.size()) return false;
  return CRYPTO_memcmp(given->data(), want.data(), want.size()) == 0;
}

uint64_t Sequence::Next() {
  std::lock_guard lock(mu_);
  // Never wraps: at the top, the last number stays.
  uint64_t n = counter_.load();
  if (n != std::numeric_limits<uint64_t>::max()) ++n;
  counter_.store(n);
  if (n > reserved_) {
    // Cover this number and the ones up to the next multiple of 50 before handing it out.
    uint64_t upto = (n + 49) / 50 * 50;
    (void)persist(upto);
    reserved_ = upto;
  }
  return n;
}

base::Status Sequence::PersistCurrent() {
  std::lock_guard lock(mu_);
  uint64_t now = counter_.load();
  reserved_ = now;
  return persist(now);
}

base::Status Sequence::persist(uint64_t value) {
  if (path_.empty()) return {};
  base::Status s = base::WriteFileAtomic(path_, std::to_string(value) + "\n", 0644);
  // Logged once per run of failures, not for every reservation.
  if (!s && !persist_failing_) {
    logger::Errorf("[main] sequence counter not saved: {}", s.error().Message());
  }
  persist_failing_ = !s;
  return s;
}

std::unique_ptr<Sequence> NewSequence(const base::StateLocations& state, uint64_t floor) {
  // The highest number any location holds: a location that has become read-only still tells
  // where the numbering stood.
  const auto files = kSequenceFile.Paths(state);
  uint64_t start = 0;
  std::string damage;
  for (const auto& path : files) {
    struct stat lst;
    if (::lstat(path.c_str(), &lst) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    auto text = base::ReadFileLimited(path, base::kStateFileMax);
    std::string_view v = text ? base::TrimSpace(*text) : std::string_view{};
    uint64_t n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (text && !v.empty() && r.ec == std::errc() && r.ptr == v.data() + v.size()) {
      start = std::max(start, n);
    } else if (damage.empty()) {
      damage =
          text ? path + ": not a number: " + base::Quote(v.substr(0, 64)) : text.error().Message();
    }
  }
  // A counter that cannot be read may have stood anywhere: numbering goes on above a floor that
  // is higher than anything issued before, never back at 1.
  if (!damage.empty()) start = std::max(start, floor);
  std::unique_ptr<Sequence> seq;
  // The counter lives where a write succeeds.
  std::string why;
  for (const auto& path : files) {
    if (!base::MakeDirs(base::DirName(path), 0750)) {
      why = "mkdir " + base::DirName(path) + ": " + std::strerror(errno);
      continue;
    }
    auto written = base::WriteFileAtomic(path, std::to_string(start) + "\n", 0644);
    if (written) {
      seq = std::make_unique<Sequence>(start, path);
      break;
    }
    why = written.error().Message();
  }
  std::string unsaved;
  if (!seq) {
    unsaved = why.empty() ? "no location" : why;
    start = std::max(start, floor);
    logger::Error(
        fmt::format("[main] sequence counter not saved: {} — numbering from the clock, "
                    "at {}",
                    unsaved, start + 1));
    seq = std::make_unique<Sequence>(start, "");
  }
  seq->damage_ = std::move(damage);
  seq->unsaved_ = std::move(unsaved);
  return seq;
}

uint64_t SequenceFloor() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void SignInPlace(ucef::Event& e, std::string_view key, Sequence& seq, std::string json) {
  e.sequence_number = seq.Next();
  e.signature.clear();
  json.clear();
  json.reserve(1024);
  size_t signature_at = 0;
  if (!ucef::AppendEventJson(e, json, &signature_at)) {
    e.wire.clear();  // goes on unsigned; the outputs report it
    return;
  }
  if (json.size() > kMaxEventBytes) {
    // A collector's list that escaped its cap: the event goes on with its details replaced by
    // what they were, well under the broker's limit, and the cut is recorded.
    const size_t was = json.size();
    logger::Warnf("[signing] event of {} over {} bytes ({} bytes): its details are cut",
                  e.source.empty() ? "?" : e.source, kMaxEventBytes, was);
    base::Losses().Add("list_cut", e.source.empty() ? "agent" : e.source, 1,
                       e.severity >= ucef::Severity::kMedium ? 1 : 0);
    e.details = ucef::Json::MakeRecord().Add("details_cut", true).Add("details_bytes", was);
    json.clear();
    if (!ucef::AppendEventJson(e, json, &signature_at)) {
      e.wire.clear();
      return;
    }
  }
  if (!key.empty()) {
    e.signature = SignEvent(json, key);
    static constexpr std::string_view kOpen = ",\"signature\":\"";
    char member[kOpen.size() + 2 * EVP_MAX_MD_SIZE + 1];
    size_t len = kOpen.copy(member, kOpen.size());
    len += e.signature.copy(member + len, 2 * EVP_MAX_MD_SIZE);
    member[len++] = '"';
    json.insert(signature_at, member, len);
  }
  e.wire = std::move(json);
}

SigningStage::SigningStage(EventQueue& in, std::string key, Sequence& seq, BurstFilter filter)
    : in_(in), key_(std::move(key)), seq_(seq), filter_(std::move(filter)) {
  thread_ = std::jthread([this](std::stop_token token) { run(token); });
}

SigningStage::~SigningStage() { Stop(); }

void SigningStage::run(std::stop_token token) {
  base::NameThread("kesti-sign");
  // The input closes when the stop begins; what it still holds is filtered, signed and passed on.
  // Events move in bursts, in order: one wake-up per burst rather than per event.
  // The wire buffers come from the ones the outputs gave back, when there are any.
  std::vector<ucef::EventPtr> batch;
  std::vector<std::string> buffers;
  batch.reserve(kBatch);
  buffers.reserve(kBatch);
  for (;;) {
    batch.clear();
    if (in_.RecvBatch(batch, kBatch, std::chrono::steady_clock::time_point::max(), token,
                      base::kBurstLinger) != base::RecvStatus::kValue) {
      break;
    }
    if (filter_) filter_(batch);
    if (batch.empty()) continue;
    buffers.clear();
    ucef::WirePool::Shared().Take(batch.size(), buffers);
    buffers.resize(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      SignInPlace(*batch[i], key_, seq_, std::move(buffers[i]));
    }
    if (const size_t sent = out_.SendBatch(batch, token); sent < batch.size()) {
      // Numbered, and given up by a stop that could not wait: their numbers are said lost.
      for (size_t i = sent; i < batch.size(); ++i) {
        base::Losses().AddNumbered("stopped", "signing", batch[i]->sequence_number,
                                   batch[i]->severity >= ucef::Severity::kMedium);
      }
      break;
    }
  }
  out_.Close();
}

void SigningStage::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void SigningStage::Join() {
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<SigningStage> signAndSequence(EventQueue& in, std::string key, Sequence& seq,
                                              BurstFilter filter) {
  return std::make_unique<SigningStage>(in, std::move(key), seq, std::move(filter));
}

}  // namespace kesti::security
