#include "collector/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/text.h"
#include "fixture.h"
#include "http_server.h"
#include "logcapture.h"

namespace kesti::collector {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LocalHttpServer;
using testing::LogCapture;

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() {
    tree_.Write("/proc/sys/kernel/hostname", "pc-01\n");
    state_.dirs = {tree_.root() + "/etc/kesti", tree_.root() + "/home/.kesti"};
  }
  std::string read(const std::string& path) { return base::ReadFile(path).value_or("<absent>"); }
  std::string etcFile(const char* name) { return tree_.root() + "/etc/kesti/" + name; }
  std::string homeFile(const char* name) { return tree_.root() + "/home/.kesti/" + name; }

  testing::FixtureTree tree_;
  base::StateLocations state_;
  LogCapture log_;
};

TEST_F(IdentityTest, GivenIdentityTouchesNoFile) {
  EXPECT_EQ(LoadOrCreateAgentID("agent-7", state_, tree_.root()), "agent-7");
  EXPECT_EQ(read(etcFile("agent-id")), "<absent>");
  EXPECT_EQ(read(homeFile("agent-id")), "<absent>");
}

TEST_F(IdentityTest, GeneratedOnceThenReused) {
  std::string id = LoadOrCreateAgentID("", state_, tree_.root());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f-]{36}"))) << id;
  EXPECT_EQ(read(etcFile("agent-id")), id + "\n");
  EXPECT_EQ(read(homeFile("agent-id")), "<absent>");  // the first location took it
  struct stat st;
  ASSERT_EQ(::stat(etcFile("agent-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(log_.Text().find("[manager] new agent-id generated and saved: " + id + " → " +
                             etcFile("agent-id")),
            std::string::npos);
  EXPECT_EQ(LoadOrCreateAgentID("", state_, tree_.root()), id);
}

TEST_F(IdentityTest, BlankFileIsReplacedAndHomeIsRead) {
  tree_.Write("/etc/kesti/agent-id", "  \n");
  tree_.Write("/home/.kesti/agent-id", " from-home \n");
  EXPECT_EQ(LoadOrCreateAgentID("", state_, tree_.root()), "from-home");
  tree_.Write("/home/.kesti/agent-id", "");
  std::string id = LoadOrCreateAgentID("", state_, tree_.root());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(read(etcFile("agent-id")), id + "\n");
}

TEST_F(IdentityTest, IdentityThatIsNotAShortTokenIsMovedAsideAndReplaced) {
  testing::LogCapture log;
  const std::string path = tree_.root() + "/etc/kesti/agent-id";
  for (const std::string& bad : {std::string(4 << 20, '\x01'), std::string(129, 'a'),
                                 std::string("two words\n"), std::string("bin\x7f\n")}) {
    std::filesystem::remove_all(tree_.root() + "/etc/kesti");
    tree_.Write("/etc/kesti/agent-id", bad);
    std::string id = LoadOrCreateAgentID("", state_, tree_.root());
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(std::string(base::TrimSpace(*base::ReadFile(path))), id);
    size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(tree_.root() + "/etc/kesti")) {
      if (e.path().filename().string().starts_with("agent-id.damaged-")) ++aside;
    }
    EXPECT_EQ(aside, 1u);
  }
  EXPECT_EQ(log.Count("does not hold a valid identity, moved to " + path + ".damaged-"), 4u)
      << log.Text();
}

TEST_F(IdentityTest, NoWritableLocationFallsBackToUpperCaseHostname) {
  // Each location's directory is blocked by a regular file.
  tree_.Write("/etc/kesti", "file");
  tree_.Write("/home/.kesti", "file");
  EXPECT_EQ(LoadOrCreateAgentID("", state_, tree_.root()), "PC-01");
  EXPECT_EQ(LoadOrCreateAgentID("", state_, tree_.root()), "PC-01");
  EXPECT_NE(log_.Text().find("[manager] WARNING: cannot persist agent-id, falling back to "
                             "hostname: pc-01"),
            std::string::npos);
}

TEST_F(IdentityTest, PersistedTenantWinsOverConfiguration) {
  tree_.Write("/home/.kesti/tenant-id", "tenant-file\n");
  EXPECT_EQ(ResolveTenantID("a", "tenant-config", "", "", state_, tree_.root()), "tenant-file");
  EXPECT_EQ(read(etcFile("tenant-id")), "<absent>");
}

TEST_F(IdentityTest, ConfiguredTenantIsPersisted) {
  EXPECT_EQ(ResolveTenantID("a", "t-1", "key", "http://127.0.0.1:9/", state_, tree_.root()), "t-1");
  EXPECT_EQ(read(etcFile("tenant-id")), "t-1\n");
  EXPECT_NE(log_.Text().find("[enroll] tenant-id persisté : t-1 → " + etcFile("tenant-id")),
            std::string::npos);
  EXPECT_EQ(ResolveTenantID("a", "", "", "", state_, tree_.root()), "t-1");
}

TEST_F(IdentityTest, NothingConfiguredStaysUnenrolled) {
  EXPECT_EQ(ResolveTenantID("a", "", "key", "", state_, tree_.root()), "");
  EXPECT_EQ(ResolveTenantID("a", "", "", "http://127.0.0.1:9/", state_, tree_.root()), "");
  EXPECT_EQ(read(etcFile("tenant-id")), "<absent>");
}

TEST_F(IdentityTest, EnrollmentSendsTheRequestAndPersistsTheTenant) {
  LocalHttpServer server([](const HttpRequest&) {
    return HttpResponse{200, R"({"tenant_id":"tenant-42","other":1})"};
  });
  EXPECT_EQ(
      ResolveTenantID("agent-1", "", "s3cret", server.Url("/api/enroll"), state_, tree_.root()),
      "tenant-42");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/enroll");
  EXPECT_NE(reqs[0].headers.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(reqs[0].body, R"({"equipment_id":"agent-1","hostname":"pc-01","key":"s3cret"})");
  EXPECT_EQ(read(etcFile("tenant-id")), "tenant-42\n");
  EXPECT_NE(log_.Text().find("[enroll] agent enrôlé auprès du tenant tenant-42"),
            std::string::npos);
}

TEST_F(IdentityTest, EnrollmentFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {201, R"({"tenant_id":"t"})", "réponse 201 de l'API d'enrôlement"},
      {500, "", "réponse 500 de l'API d'enrôlement"},
      {200, "{}", "tenant_id absent de la réponse"},
      {200, R"({"tenant_id":""})", "tenant_id absent de la réponse"},
      {200, "not json", "decode enrollment answer"},
      {200, R"({"tenant_id":5})", "decode enrollment answer"},
  };
  for (const auto& c : cases) {
    LocalHttpServer server([&](const HttpRequest&) { return HttpResponse{c.status, c.body}; });
    auto r = enrollAgent("a", "k", server.Url(), tree_.root());
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  LocalHttpServer server([](const HttpRequest&) { return HttpResponse{201, "{}"}; });
  EXPECT_EQ(ResolveTenantID("a", "", "k", server.Url(), state_, tree_.root()), "");
  EXPECT_NE(log_.Text().find("[enroll] échec d'enrôlement (réponse 201 de l'API d'enrôlement) — "
                             "l'agent démarre non enrôlé"),
            std::string::npos)
      << log_.Text();
  EXPECT_EQ(read(etcFile("tenant-id")), "<absent>");
}

TEST_F(IdentityTest, EnrollmentTimeLimitHolds) {
  LocalHttpServer server([](const HttpRequest&) { return std::nullopt; });  // never answers
  auto start = std::chrono::steady_clock::now();
  auto r = enrollAgent("a", "k", server.Url(), tree_.root(), 800ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout)) << r.error().Message();
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
}

TEST_F(IdentityTest, OnlyHttpSchemesAreUsed) {
  tree_.Write("/secret", "x");
  auto r = enrollAgent("a", "k", "file://" + tree_.root() + "/secret", tree_.root(), 1s);
  EXPECT_FALSE(r);
}

TEST_F(IdentityTest, HostInfoCarriesIdentityAndGivenFields) {
  tree_.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  auto h = resolveHostInfo("agent-1", "t", "Lab", "server", "KSTI-9", state_, tree_.root());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->hostname, "pc-01");
  EXPECT_EQ(h->equipment_id, "agent-1");
  EXPECT_EQ(h->os, "linux");
  EXPECT_EQ(h->os_version, "12");
  EXPECT_EQ(h->tenant_id, "t");
  EXPECT_EQ(h->location, "Lab");
  EXPECT_EQ(h->equipment_type, "server");
  EXPECT_EQ(h->user_link_code, "KSTI-9");
}

}  // namespace
}  // namespace kesti::collector
