// Throughput of the event path: deduplicator and signing stage -> file publisher (on tmpfs),
// next to a bare loop of serialise + HMAC over the same events, over several rounds (each
// measures both, one after the other, so that both see the machine as it is then). Prints each
// round, then the median ratio and its spread: one noisy round cannot hide a regression.
//
//   pipeline_bench [events] [directory] [rounds]
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/channel.h"
#include "base/memory.h"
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

// Processor time of the whole process (every thread), in seconds.
double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Round {
  double bare_rate = 0, pipe_rate = 0;
  double bare_cpu_us = 0, pipe_cpu_us = 0;  // per event
  long long written = 0;
};

Round runRound(size_t n, const std::string& dir, const std::string& key) {
  Round r;
  std::filesystem::remove_all(dir);
  // Floor: serialise and sign each event in one loop, nothing else.
  auto bare_events = makeEvents(n);
  size_t bytes = 0;
  double c0 = cpuSeconds();
  auto t0 = Clock::now();
  for (auto& e : bare_events) {
    std::string json;
    json.reserve(1024);
    (void)ucef::AppendEventJson(*e, json);
    bytes += security::SignEvent(json, key).size() + json.size();
  }
  auto bare = Clock::now() - t0;
  r.bare_cpu_us = (cpuSeconds() - c0) * 1e6 / static_cast<double>(n);
  r.bare_rate = perSecond(n, bare);
  if (bytes == 0) std::abort();  // keeps the loop

  auto events = makeEvents(n);
  publisher::FileConfig fc;
  fc.OutputDir = dir;
  auto file = publisher::FilePublisher::New(fc);
  if (!file) {
    std::fprintf(stderr, "file publisher: %s\n", file.error().Message().c_str());
    std::exit(1);
  }
  publisher::Deduplicator dedup(publisher::DedupConfig{
      true, std::chrono::minutes(5), std::chrono::minutes(3), std::chrono::minutes(1)});
  security::Sequence seq;
  base::Channel<ucef::EventPtr> in(2000);
  std::stop_source stop;
  c0 = cpuSeconds();
  t0 = Clock::now();
  // As the agent runs them: the deduplicator on the signing stage's thread.
  auto signing = security::signAndSequence(
      in, key, seq, [&dedup](std::vector<ucef::EventPtr>& b) { dedup.FilterBurst(b); });
  std::thread out_loop([&] {
    ::pthread_setname_np(::pthread_self(), "kesti-output");
    (*file)->StartEventLoop(signing->Out());
  });
  for (auto& e : events) in.Send(std::move(e), stop.get_token());
  in.Close();
  out_loop.join();
  (void)(*file)->Close();
  auto pipeline = Clock::now() - t0;
  r.pipe_cpu_us = (cpuSeconds() - c0) * 1e6 / static_cast<double>(n);
  r.pipe_rate = perSecond(n, pipeline);
  r.written = static_cast<long long>((*file)->Stats().sent);
  std::filesystem::remove_all(dir);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  std::string dir = argc > 2 ? argv[2] : "/dev/shm/kesti-bench";
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (rounds < 1) rounds = 1;
  const std::string key(32, '\x5a');
  base::TuneAllocator();  // as the agent runs

  std::vector<double> ratios, cpu_ratios;
  std::printf("events per round: %zu, rounds: %d\n", n, rounds);
  for (int i = 0; i < rounds; ++i) {
    Round r = runRound(n, dir, key);
    ratios.push_back(r.pipe_rate / r.bare_rate);
    cpu_ratios.push_back(r.pipe_cpu_us / r.bare_cpu_us);
    std::printf(
        "round %d: bare %.0f events/s (%.2f us CPU each), pipeline %.0f events/s (%.2f us CPU "
        "each, %lld written), ratio %.2f\n",
        i + 1, r.bare_rate, r.bare_cpu_us, r.pipe_rate, r.pipe_cpu_us, r.written, ratios.back());
  }
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("ratio pipeline/bare: median %.2f (spread %.2f - %.2f over %d rounds)\n",
              median(ratios), *lo, *hi, rounds);
  std::printf("CPU per event pipeline/bare: median %.2f\n", median(cpu_ratios));
  return 0;
}
