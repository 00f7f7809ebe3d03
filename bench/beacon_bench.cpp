// Beacon detection on generated traffic: contacts of 100 ms to one address, one hour each, 200
// runs per row. A beacon's intervals are its period with normal jitter (standard deviation the
// given share of the period); benign traffic has irregular intervals. A row gives the share of
// runs in which the address was reported, with the connection probe (every contact is an episode
// at its own moment) at the default 5-second cycle and at a 1-second cycle, and with the table
// poll alone at 5 seconds (a contact counts only when a reading falls inside it).
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "collectors/network/connections.h"

using namespace kesti;

namespace {

constexpr double kHour = 3600, kContact = 0.1;

base::Time at(double s) {
  return base::Time{} + std::chrono::hours(24 * 365 * 50) +
         std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s));
}

// Whether the address is reported at any cycle of the hour.
bool reported(const std::vector<double>& contacts, double cycle, bool probe) {
  collectors::BeaconTracker t;
  size_t next = 0;
  for (double now = cycle; now <= kHour; now += cycle) {
    std::map<std::string, base::Time> present;
    for (; next < contacts.size() && contacts[next] <= now; ++next) {
      bool seen = probe || contacts[next] + kContact >= now;  // the poll sees it only if open
      if (seen && !present.contains("203.0.113.7"))
        present["203.0.113.7"] = at(probe ? contacts[next] : now);
    }
    t.Update(present);
    if (!t.Evaluate(at(now)).empty()) return true;
  }
  return false;
}

using Gen = std::function<double(std::mt19937&)>;

std::vector<double> timeline(std::mt19937& rng, const Gen& interval) {
  std::uniform_real_distribution<double> start(0, 60);
  std::vector<double> out;
  for (double t = start(rng); t < kHour; t += interval(rng)) out.push_back(t);
  return out;
}

void row(const char* name, const Gen& interval) {
  constexpr int kRuns = 200;
  std::mt19937 rng(7);
  int probe5 = 0, probe1 = 0, poll5 = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto contacts = timeline(rng, interval);
    probe5 += reported(contacts, 5, true);
    probe1 += reported(contacts, 1, true);
    poll5 += reported(contacts, 5, false);
  }
  std::printf("| %s | %.0f %% | %.0f %% | %.0f %% |\n", name, 100.0 * probe5 / kRuns,
              100.0 * probe1 / kRuns, 100.0 * poll5 / kRuns);
}

Gen beacon(double period, double jitter) {
  return [=](std::mt19937& rng) {
    std::normal_distribution<double> d(period, period * jitter);
    return std::max(0.2, d(rng));
  };
}

}  // namespace

int main() {
  std::printf("| traffic | probe, 5 s cycle | probe, 1 s cycle | table poll, 5 s cycle |\n");
  std::printf("|---|---|---|---|\n");
  for (double period : {3.0, 30.0}) {
    for (double jitter : {0.0, 0.05, 0.10, 0.20}) {
      char name[64];
      std::snprintf(name, sizeof name, "beacon every %.0f s, jitter %.0f %%", period, jitter * 100);
      row(name, beacon(period, jitter));
    }
  }
  row("benign: Poisson arrivals, mean 30 s",
      [](std::mt19937& rng) { return std::exponential_distribution<double>(1.0 / 30)(rng) + 0.2; });
  row("benign: uniform 10 to 120 s",
      [](std::mt19937& rng) { return std::uniform_real_distribution<double>(10, 120)(rng); });
  row("benign: every 60 s, jitter 30 %", beacon(60, 0.30));
  return 0;
}
