// kesti-agent -verify's work on one core: 200 000 signed events of the usual size (about 800
// bytes, numbered, one equipment) in a JSONL file, read and checked by the verifier (signatures,
// numbering) in-process, best of three; beside it, `openssl dgst -sha256 -mac HMAC` over the same
// file in one pass, the cost of the MAC alone over those bytes. Goal: at least 100 000 events/s.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/verify.h"
#include "base/files.h"
#include "base/hex.h"
#include "cmdutil/cmdutil.h"
#include "security/signing.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int main() {
  constexpr int kEvents = 200'000;
  const std::string key(32, 'k');
  char tmpl[] = "/tmp/kesti-verify-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string file = dir + "/events.jsonl";
  std::string text;
  kesti::security::Sequence seq;
  kesti::ucef::HostInfo host;
  host.equipment_id = "bench-equipment-0001";
  host.hostname = "bench-host";
  for (int i = 0; i < kEvents; ++i) {
    auto e = kesti::ucef::NewEvent(kesti::ucef::EventType::kMetric, kesti::ucef::Severity::kInfo,
                                   "CPU 12.5% | load 0.42", host);
    e->source = "cpu";
    auto d = kesti::ucef::Json::MakeRecord();
    for (int k = 0; k < 12; ++k) d.Add("metric_" + std::to_string(k), 1000.25 * (i % 97 + k));
    e->details = std::move(d);
    kesti::security::SignInPlace(*e, key, seq);
    text += e->wire;
    text += '\n';
  }
  if (!kesti::base::WriteFileAtomic(file, text, 0600)) return 1;

  double best = 1e9;
  bool ok = false;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    kesti::agent::Verifier v(key);
    if (!v.File(file)) return 1;
    auto r = v.Finish();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    ok = r.Ok() && r.good == static_cast<uint64_t>(kEvents);
  }
  kesti::cmdutil::Options o;
  o.timeout = 120s;
  double peer = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    auto out =
        kesti::cmdutil::CommandContext({},
                                       {"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                        "hexkey:" + kesti::base::HexEncode(key), file},
                                       o);
    if (!out || !out->Success()) break;
    peer = std::min(peer, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("verify: %d events (%.0f MB) in %.3f s: %.0f events/s, all verified: %s\n", kEvents,
              text.size() / 1e6, best, kEvents / best, ok ? "yes" : "NO");
  std::printf("openssl dgst -mac HMAC over the same file: %.3f s (%.0f MB/s); ratio %.2f\n", peer,
              text.size() / 1e6 / peer, best / peer);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
