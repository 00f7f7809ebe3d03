// Micro-benchmarks of the per-event work, each next to its floor: serialising an event against
// copying the same number of bytes, HMAC-SHA256 against a bare SHA-256 of the same bytes, and
// the whole signing step against serialise + HMAC. After the Google Benchmark table, one line
// per pair gives the ratio measured in this run.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "collector/cmdline.h"
#include "sample.h"
#include "security/signing.h"
#include "ucef/event.h"

using namespace kesti;

namespace {

ucef::EventPtr sampleEvent() {
  const ucef::HostInfo host = bench::SampleHost();
  auto e = ucef::NewEvent(ucef::EventType::kMetric, ucef::Severity::kInfo,
                          "RAM 41.3% used (9.7/23.5 GB) — <ok>", host);
  e->source = "memory";
  e->anomaly_category = ucef::AnomalyCategory::kMetric;
  e->details = ucef::Json::MakeRecord()
                   .Add("total_gb", 23.540103912353516)
                   .Add("used_gb", 9.72)
                   .Add("percent", 41.3)
                   .Add("per_core", ucef::Json::MakeArray().Push(10.0).Push(15.25))
                   .Add("io", ucef::Json::MakeMap().Set("vda", uint64_t{123456789}));
  return e;
}

const std::string kKey(32, 'k');

void BM_Serialise(benchmark::State& state) {
  auto e = sampleEvent();
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)ucef::AppendEventJson(*e, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_CopyFloor(benchmark::State& state) {
  const std::string src = *ucef::Marshal(*sampleEvent());
  std::string out;
  for (auto _ : state) {
    out.assign(src);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_HMAC(benchmark::State& state) {
  const std::string json = *ucef::Marshal(*sampleEvent());
  for (auto _ : state) benchmark::DoNotOptimize(security::SignEvent(json, kKey));
}

void BM_SHA256Floor(benchmark::State& state) {
  const std::string json = *ucef::Marshal(*sampleEvent());
  unsigned char d[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(json.data()), json.size(), d);
    benchmark::DoNotOptimize(d);
  }
}

void BM_SignInPlace(benchmark::State& state) {
  auto e = sampleEvent();
  security::Sequence seq;
  for (auto _ : state) {
    security::SignInPlace(*e, kKey, seq);
    benchmark::DoNotOptimize(e->wire.data());
  }
}

void BM_SerialiseHMACFloor(benchmark::State& state) {
  auto e = sampleEvent();
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)ucef::AppendEventJson(*e, out);
    benchmark::DoNotOptimize(security::SignEvent(out, kKey));
  }
}

// The redaction of a process start's command line (a few options, one secret).
void BM_RedactCmdline(benchmark::State& state) {
  const std::string line =
      "/usr/bin/python3 /usr/lib/foo/bar.py --config /etc/foo.yaml --token=abc123 --verbose";
  for (auto _ : state) benchmark::DoNotOptimize(collector::RedactCmdline(line));
}

BENCHMARK(BM_Serialise);
BENCHMARK(BM_CopyFloor);
BENCHMARK(BM_HMAC);
BENCHMARK(BM_SHA256Floor);
BENCHMARK(BM_SignInPlace);
BENCHMARK(BM_SerialiseHMACFloor);
BENCHMARK(BM_RedactCmdline);

// Keeps each benchmark's time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (auto [bench, floor] : {std::pair{"BM_Serialise", "BM_CopyFloor"},
                                {"BM_HMAC", "BM_SHA256Floor"},
                                {"BM_SignInPlace", "BM_SerialiseHMACFloor"}}) {
      auto b = ns_.find(bench), f = ns_.find(floor);
      if (b == ns_.end() || f == ns_.end()) continue;
      std::printf("%s: %.0f events/s, ratio to %s %.3f\n", bench, 1e9 / b->second, floor,
                  f->second / b->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
