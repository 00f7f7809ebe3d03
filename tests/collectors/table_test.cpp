#include "collectors/table.h"

#include <gtest/gtest.h>

#include <set>

#include "collectors/metrics/hardware.h"
#include "fixture.h"
#include "logcapture.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;

// Every row builds the collector it names, in order, each tick collector on the interval its row
// points at, and the heartbeat last, told how many collectors watch beside it.
TEST(CollectorTable, EveryRowBuildsTheCollectorItNamesOnItsInterval) {
  testing::LogCapture log;
  testing::TempDir state;
  auto cfg = config::Parse("collection:\n  cpu_interval: 7s\n  fim_interval: 11s\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  collector::EventQueue out(64);
  collector::HostEnv env;
  env.state.dirs = {state.path()};
  std::vector<std::shared_ptr<collector::Collector>> made;
  collector::CollectorContext ctx{.cfg = *cfg, .state = env.state};
  std::set<std::string_view> names;
  std::ptrdiff_t last_known = -1;
  for (const auto& row : CollectorTable()) {
    ctx.registered = made.size();
    auto c = row.make(ctx, row.interval ? cfg->collection.*row.interval : base::Duration{});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Name(), row.name);
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // In the order of the names the configuration knows.
    auto known =
        std::find(config::kCollectorNames.begin(), config::kCollectorNames.end(), row.name);
    ASSERT_NE(known, config::kCollectorNames.end()) << row.name;
    EXPECT_GT(known - config::kCollectorNames.begin(), last_known) << row.name;
    last_known = known - config::kCollectorNames.begin();
    auto tick = std::dynamic_pointer_cast<collector::TickCollector>(c);
    if (row.interval) {
      ASSERT_TRUE(tick) << row.name;
      EXPECT_EQ(tick->Interval(), cfg->collection.*row.interval) << row.name;
    }
    made.push_back(std::move(c));
  }
  EXPECT_EQ(std::dynamic_pointer_cast<collector::TickCollector>(made[0])->Interval(), 7s);
  ASSERT_EQ(made.back()->Name(), "heartbeat");
  auto beat = std::static_pointer_cast<HeartbeatCollector>(made.back())->Beat({});
  std::string details;
  ASSERT_TRUE(beat->details.AppendTo(details));
  EXPECT_NE(details.find("\"active_collectors\":" + std::to_string(CollectorTable().size() - 1)),
            std::string::npos)
      << details;
  EXPECT_EQ(std::static_pointer_cast<HeartbeatCollector>(made.back())->Interval(), 60s);
}

// Collectors named in collection.disabled are not registered, and that is said once.
TEST(CollectorTable, DisabledCollectorsAreNotStarted) {
  testing::LogCapture log;
  testing::TempDir state;
  auto cfg = config::Parse("collection:\n  disabled: [network, arpspoofing]\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  collector::EventQueue out(64);
  collector::HostEnv env;
  env.state.dirs = {state.path()};
  collector::Manager manager(out, env);
  RegisterCollectors(manager, collector::CollectorContext{.cfg = *cfg, .state = env.state});
  EXPECT_EQ(manager.CollectorCount(), CollectorTable().size() - 2);
  EXPECT_EQ(log.Count("[main] collectors disabled by collection.disabled: network, arpspoofing"),
            1u);
}

}  // namespace
}  // namespace kesti::collectors
