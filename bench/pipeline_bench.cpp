// Throughput of the event path: deduplicator -> signing stage -> file publisher (on tmpfs),
// next to a bare loop of serialise + HMAC over the same events.
//
//   pipeline_bench [events] [directory]
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/channel.h"
#include "publisher/dedup.h"
#include "publisher/file.h"
#include "sample.h"
#include "security/signing.h"

using namespace kesti;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<ucef::EventPtr> makeEvents(size_t n) {
  const ucef::HostInfo host = bench::SampleHost();
  std::vector<ucef::EventPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Mostly cpu-like metrics; every tenth event a medium alert of a kind of its own (its name,
    // in letters, keeps the deduplicator from suppressing it), so that every event is written.
    bool alert = i % 10 == 9;
    std::string name;
    for (size_t v = i; v > 0; v /= 26) name += static_cast<char>('a' + v % 26);
    auto e = ucef::NewEvent(
        ucef::EventType::kMetric, alert ? ucef::Severity::kMedium : ucef::Severity::kInfo,
        alert ? "Disk /srv/" + name + " : 93.5% utilisé" : "CPU usage: 12.5%", host);
    e->source = alert ? "memory" : "cpu";
    e->anomaly_category = ucef::AnomalyCategory::kMetric;
    e->details = ucef::Json::MakeRecord()
                     .Add("percent_total", 12.5 + static_cast<double>(i % 7))
                     .Add("percent_per_core", ucef::Json::MakeArray().Push(10.0).Push(15.25))
                     .Add("core_count", 2)
                     .Add("load_avg_1m", 0.52);
    out.push_back(std::move(e));
  }
  return out;
}

double perSecond(size_t n, Clock::duration d) {
  return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  std::string dir = argc > 2 ? argv[2] : "/dev/shm/kesti-bench";
  std::filesystem::remove_all(dir);
  const std::string key(32, '\x5a');

  // Floor: serialise and sign each event in one loop, nothing else.
  auto bare_events = makeEvents(n);
  size_t bytes = 0;
  auto t0 = Clock::now();
  for (auto& e : bare_events) {
    std::string json;
    json.reserve(1024);
    (void)ucef::AppendEventJson(*e, json);
    bytes += security::SignEvent(json, key).size() + json.size();
  }
  auto bare = Clock::now() - t0;

  auto events = makeEvents(n);
  publisher::FileConfig fc;
  fc.OutputDir = dir;
  auto file = publisher::FilePublisher::New(fc);
  if (!file) {
    std::fprintf(stderr, "file publisher: %s\n", file.error().Message().c_str());
    return 1;
  }
  publisher::Deduplicator dedup(publisher::DedupConfig{
      true, std::chrono::minutes(5), std::chrono::minutes(3), std::chrono::minutes(1)});
  security::Sequence seq;
  base::Channel<ucef::EventPtr> in(2000);
  std::stop_source stop;
  t0 = Clock::now();
  auto& filtered = dedup.Filter(stop.get_token(), in);
  auto signing = security::signAndSequence(filtered, key, seq);
  std::thread out_loop([&] {
    ::pthread_setname_np(::pthread_self(), "kesti-output");
    (*file)->StartEventLoop(signing->Out());
  });
  for (auto& e : events) in.Send(std::move(e), stop.get_token());
  in.Close();
  out_loop.join();
  (void)(*file)->Close();
  auto pipeline = Clock::now() - t0;
  auto stats = (*file)->Stats();
  std::filesystem::remove_all(dir);

  double bare_rate = perSecond(n, bare);
  double pipe_rate = perSecond(n, pipeline);
  std::printf("events: %zu (written %lld)\n", n, static_cast<long long>(stats.sent));
  std::printf("bare serialise+HMAC: %.0f events/s (%.0f MB/s)\n", bare_rate,
              static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(bare).count());
  std::printf("pipeline dedup->sign->file: %.0f events/s\n", pipe_rate);
  std::printf("ratio pipeline/bare: %.2f\n", pipe_rate / bare_rate);
  return 0;
}
