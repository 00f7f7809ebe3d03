#include "publisher/kafka.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/loss.h"
#include "base/text.h"
#include "kafka_broker.h"
#include "logcapture.h"
#include "security/signing.h"
#include "testutil.h"

namespace kesti::publisher {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MockBroker;

const std::string kTopic = "cyber.raw";
const std::string kKey(32, 'K');

config::KafkaConfig kafkaConfig(const std::string& bootstrap) {
  config::KafkaConfig c;
  c.brokers = {bootstrap};
  c.topic = kTopic;
  c.batch_size = 50;
  c.flush_interval_ms = 50;
  c.retry_max = 3;
  return c;
}

// Signed events as the pipeline makes them.
std::vector<ucef::EventPtr> signedEvents(security::Sequence& seq, int n) {
  ucef::HostInfo h;
  h.equipment_id = "agent-42";
  std::vector<ucef::EventPtr> out;
  for (int i = 0; i < n; ++i) {
    auto e = ucef::NewEvent(ucef::EventType::kMetric, ucef::Severity::kInfo, "CPU <5%>", h);
    e->details = ucef::Json::MakeRecord().Add("n", i).Add("big", uint64_t{18446744073709551615ULL});
    security::SignInPlace(*e, kKey, seq);
    out.push_back(e);
  }
  return out;
}

// Every message keyed by the agent, its bytes those that were signed, numbers 1..n.
void expectDelivered(const MockBroker& broker, const std::vector<ucef::EventPtr>& sent) {
  std::set<std::string> want;
  for (const auto& e : sent) want.insert(e->wire);
  std::set<uint64_t> numbers;
  std::set<std::string> got;
  for (int attempt = 0; attempt < 30; ++attempt) {
    got.clear();
    numbers.clear();
    for (const auto& [key, value] : broker.Read(kTopic)) {
      EXPECT_EQ(key, "agent-42");
      got.insert(value);
      auto doc = nlohmann::json::parse(value);
      numbers.insert(doc["sequence_number"].get<uint64_t>());
      std::string sig = doc["signature"];
      std::string unsigned_bytes = value;
      std::string member = ",\"signature\":\"" + sig + "\"";
      unsigned_bytes.erase(unsigned_bytes.find(member), member.size());
      EXPECT_TRUE(security::VerifyEvent(unsigned_bytes, kKey, sig));
    }
    if (got.size() >= want.size()) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(numbers.size(), sent.size());
}

class KafkaTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalBuffer> buffer() {
    auto b = LocalBuffer::NewLocalBufferWithFallback(dir_ / "buffer", 10,
                                                     WithEncryptionFromHMACKey(kKey), "");
    EXPECT_TRUE(b);
    return std::move(*b);
  }
  testing::TempDir dir_;
  LogCapture log_;
};

TEST_F(KafkaTest, EveryEventReachesTheTopicKeyedAndSigned) {
  MockBroker broker(kTopic);
  ASSERT_FALSE(broker.Bootstrap().empty());
  auto p = KafkaPublisher::NewKafkaPublisher(nullptr, kafkaConfig(broker.Bootstrap()), 5s);
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->IsConnected());
  EXPECT_NE(log_.Text().find("[kafka] connected to brokers: [" + broker.Bootstrap() +
                             "], topic: cyber.raw"),
            std::string::npos)
      << log_.Text();
  security::Sequence seq;
  auto events = signedEvents(seq, 40);
  for (const auto& e : events) (*p)->Publish(e);
  ASSERT_TRUE((*p)->Close());
  EXPECT_EQ((*p)->Stats().sent, 40);
  EXPECT_EQ((*p)->Stats().dropped, 0);
  expectDelivered(broker, events);
}

// With a buffer the first connection is made in the background: whether it is made within the
// connection wait.
bool connectedSoon(KafkaPublisher& p) {
  for (int i = 0; i < 60 && !p.IsConnected(); ++i) std::this_thread::sleep_for(100ms);
  return p.IsConnected();
}

TEST_F(KafkaTest, NoBrokerAtStartBuffersThenProbesAndReplaysTheSignedBytes) {
  MockBroker broker(kTopic);
  broker.Down();
  auto buf = buffer();
  // With a buffer, the start does not wait for the brokers: what comes meanwhile is kept on disk.
  const auto begun = std::chrono::steady_clock::now();
  auto p = KafkaPublisher::NewKafkaPublisher(buf.get(), kafkaConfig(broker.Bootstrap()), 3s);
  ASSERT_TRUE(p);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_FALSE((*p)->IsConnected());
  security::Sequence seq;
  auto events = signedEvents(seq, 30);
  for (const auto& e : events) (*p)->Publish(e);
  EXPECT_EQ((*p)->Stats().sent, 30);  // on disk
  EXPECT_TRUE(log_.WaitFor("[kafka] cannot connect to brokers [" + broker.Bootstrap() + "]: "))
      << log_.Text();
  EXPECT_NE(log_.Text().find(" — using buffer only"), std::string::npos);
  EXPECT_EQ((*p)->Stats().dropped, 0);
  broker.Up();
  {
    FlushLoop flush(*buf, **p, 1s);
    for (int i = 0; i < 100 && !(*p)->IsConnected(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE((*p)->IsConnected());
    std::this_thread::sleep_for(2500ms);  // one more period drains
  }
  ASSERT_TRUE((*p)->Close());
  expectDelivered(broker, events);
  EXPECT_EQ(*base::ReadFile(dir_ / "buffer/events.jsonl"), "");
  EXPECT_EQ((*p)->Stats().sent, 30);  // replayed events are not counted twice
}

// Lines in the buffer file now, as a kill would leave it.
size_t bufferedLines(const std::string& path) {
  std::string content = base::ReadFile(path).value_or("");
  return static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
}

// Runs the flush loop until the buffer file is empty, or for at most limit.
void replayUntilEmpty(LocalBuffer& buf, KafkaPublisher& p, std::chrono::seconds limit) {
  FlushLoop flush(buf, p, 1s);
  auto end = std::chrono::steady_clock::now() + limit;
  while (bufferedLines(buf.Path()) > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(KafkaTest, OutageAfterStartMovesWhatTheProducerHoldsToDiskAtOnce) {
  MockBroker broker(kTopic);
  auto buf = buffer();
  auto p = KafkaPublisher::NewKafkaPublisher(buf.get(), kafkaConfig(broker.Bootstrap()), 5s);
  ASSERT_TRUE(p);
  ASSERT_TRUE(connectedSoon(**p));
  security::Sequence seq;
  auto events = signedEvents(seq, 400);
  for (size_t i = 0; i < 20; ++i) (*p)->Publish(events[i]);
  for (int i = 0; i < 50 && (*p)->Stats().sent < 20; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ((*p)->Stats().sent, 20);
  broker.Down();
  for (size_t i = 20; i < 120; ++i) (*p)->Publish(events[i]);
  // The client sees every broker down: the publisher goes buffer-only and what its producer held
  // is on disk within moments, not at the next flush or at close - a kill now loses nothing.
  for (int i = 0; i < 100 && bufferedLines(buf->Path()) < 100; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(bufferedLines(buf->Path()), 100u) << log_.Text();
  EXPECT_FALSE((*p)->IsConnected());
  EXPECT_NE(log_.Text().find("[kafka] connection to brokers [" + broker.Bootstrap() + "] lost"),
            std::string::npos)
      << log_.Text();
  for (size_t i = 120; i < events.size(); ++i) (*p)->Publish(events[i]);
  EXPECT_EQ(bufferedLines(buf->Path()), 380u);
  broker.Up();
  replayUntilEmpty(*buf, **p, 10s);
  ASSERT_TRUE((*p)->Close());
  expectDelivered(broker, events);
  EXPECT_EQ((*p)->Stats().sent, 400);
  EXPECT_EQ((*p)->Stats().dropped, 0);
}

TEST_F(KafkaTest, FailedDeliveryGoesToTheBufferAndIsReplayed) {
  MockBroker broker(kTopic);
  auto buf = buffer();
  auto p = KafkaPublisher::NewKafkaPublisher(buf.get(), kafkaConfig(broker.Bootstrap()), 5s);
  ASSERT_TRUE(p);
  ASSERT_TRUE(connectedSoon(**p));
  broker.FailProduceRequests();
  security::Sequence seq;
  auto events = signedEvents(seq, 3);
  for (const auto& e : events) (*p)->Publish(e);
  for (int i = 0; i < 100 && (*p)->Stats().sent < 3; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(log_.Text().find("[kafka] producer error: "), std::string::npos) << log_.Text();
  EXPECT_EQ(bufferedLines(buf->Path()), 3u);
  replayUntilEmpty(*buf, **p, 10s);
  ASSERT_TRUE((*p)->Close());
  expectDelivered(broker, events);
  EXPECT_EQ((*p)->Stats().dropped, 0);
}

TEST_F(KafkaTest, OutageDuringAReplayKeepsWhatWasNotAcknowledged) {
  MockBroker broker(kTopic);
  auto buf = buffer();
  security::Sequence seq;
  auto events = signedEvents(seq, 3000);
  for (const auto& e : events) ASSERT_TRUE(buf->Write(e->wire));
  auto p = KafkaPublisher::NewKafkaPublisher(buf.get(), kafkaConfig(broker.Bootstrap()), 5s);
  ASSERT_TRUE(p);
  {
    FlushLoop flush(*buf, **p, 1s);
    // Down in the middle of the replay; the stop that follows is not held up by it.
    for (int i = 0; i < 400 && broker.Read(kTopic).size() < 500; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    broker.Down();
    std::this_thread::sleep_for(1500ms);
    auto stop = std::chrono::steady_clock::now();
    flush.Stop();
    (void)(*p)->Close(std::chrono::steady_clock::now() + 3s);  // moves the rest to the buffer
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 4s);
  }
  size_t delivered_before = broker.Read(kTopic).size();
  EXPECT_LT(delivered_before, events.size());
  // The next start, with the broker back, sends the rest; what was sent twice is at most a slice.
  broker.Up();
  auto again = KafkaPublisher::NewKafkaPublisher(buf.get(), kafkaConfig(broker.Bootstrap()), 5s);
  ASSERT_TRUE(again);
  replayUntilEmpty(*buf, **again, 20s);
  ASSERT_TRUE((*again)->Close());
  auto messages = broker.Read(kTopic);
  std::set<std::string> distinct;
  for (const auto& m : messages) distinct.insert(m.second);
  EXPECT_EQ(distinct.size(), events.size());
  EXPECT_LE(messages.size() - distinct.size(), LocalBuffer::kSliceEvents);
}

TEST_F(KafkaTest, BufferedEventTheClientNeverTakesDoesNotHoldUpTheRest) {
  MockBroker broker(kTopic);
  auto made = LocalBuffer::NewLocalBufferWithFallback(dir_ / "big", 100,
                                                      WithEncryptionFromHMACKey(kKey), "");
  ASSERT_TRUE(made);
  auto& buf = *made;
  security::Sequence seq;
  auto events = signedEvents(seq, 2);
  std::string huge =
      "{\"equipment_id\":\"agent-42\",\"pad\":\"" + std::string(11 << 20, 'x') + "\"}";
  ASSERT_TRUE(buf->Write(huge));  // beyond the 10 MiB a message may have
  for (const auto& e : events) ASSERT_TRUE(buf->Write(e->wire));
  auto p = KafkaPublisher::NewKafkaPublisher(buf.get(), kafkaConfig(broker.Bootstrap()), 5s);
  ASSERT_TRUE(p);
  replayUntilEmpty(*buf, **p, 10s);
  ASSERT_TRUE((*p)->Close());
  EXPECT_NE(log_.Text().find("[kafka] buffered event refused by the client, discarded: "),
            std::string::npos)
      << log_.Text().substr(0, 2000);
  expectDelivered(broker, events);
}

TEST_F(KafkaTest, NoBrokerAndNoBufferCountsTheLostEvents) {
  auto p = KafkaPublisher::NewKafkaPublisher(nullptr, kafkaConfig("127.0.0.1:1"), 500ms);
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->IsConnected());
  security::Sequence seq;
  (void)base::Losses().Take();
  const auto events = signedEvents(seq, 5);
  for (const auto& e : events) (*p)->Publish(e);
  EXPECT_EQ((*p)->Stats().sent, 0);
  EXPECT_EQ((*p)->Stats().dropped, 5);
  // Each number lost is named for the loss record.
  auto losses = base::Losses().Take();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].cause, "no_broker_no_buffer");
  EXPECT_EQ(losses[0].count, 5u);
  EXPECT_EQ(losses[0].numbers, (std::vector<base::NumberRange>{{events.front()->sequence_number,
                                                                events.back()->sequence_number}}));
  // Said at once, then once a minute at most.
  EXPECT_EQ(log_.Count("[kafka] events discarded: no broker and no buffer"), 1u) << log_.Text();
  EXPECT_NE(log_.Text().find("discarded=1"), std::string::npos);
  EXPECT_EQ((*p)->ReplaySlice({"{}"}, std::chrono::steady_clock::now() + 1s, {}),
            std::vector<bool>{false});
}

TEST_F(KafkaTest, AFullDiskUnderTheBufferIsSaidOncePerRunAndCountedExactly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a small tmpfs";
  MockBroker broker(kTopic);
  broker.Down();
  const std::string small = dir_ / "small", report = dir_ / "report";
  std::filesystem::create_directories(small);
  // In a child process with a mount namespace of its own: a 64 KiB tmpfs holds the buffer.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(3);
    }
    // In a function of its own: the capture's directory goes with it before the child exits.
    ::_exit([&] {
      LogCapture log;
      auto buf = LocalBuffer::NewLocalBufferWithFallback(small + "/buf", 10,
                                                         WithEncryptionFromHMACKey(kKey), "");
      if (!buf) return 4;
      auto p = KafkaPublisher::NewKafkaPublisher(buf->get(), kafkaConfig(broker.Bootstrap()), 1s);
      if (!p) return 5;
      security::Sequence seq;
      for (const auto& e : signedEvents(seq, 400)) (*p)->Publish(e);
      const auto full = (*p)->Stats();
      const size_t errors = log.Count("[kafka] buffer write error: ");
      if (::mount(nullptr, small.c_str(), nullptr, MS_REMOUNT, "size=1m") != 0) return 6;
      for (const auto& e : signedEvents(seq, 1)) (*p)->Publish(e);
      const size_t resumed =
          log.Count("[kafka] buffer writes work again; " + std::to_string(full.dropped) +
                    " event(s) dropped meanwhile");
      int lines = 0;
      (void)(*buf)->Drain([&](std::string_view) -> base::Status {
        ++lines;
        return {};
      });
      // A second run of failures within the minute is said too, with the count so far.
      for (const auto& e : signedEvents(seq, 4000)) (*p)->Publish(e);
      const size_t second_run =
          log.Count("[kafka] buffer write error: ") == 2 &&
                  log.Count(" dropped since the start)") == 2 &&
                  log.Count("(" + std::to_string(full.dropped) + " dropped since the start)") == 0
              ? 1
              : 0;
      (void)base::WriteFileAtomic(report,
                                  fmt::format("{} {} {} {} {} {}", full.sent, full.dropped, errors,
                                              resumed, lines, second_run),
                                  0600);
      (void)(*p)->Close();
      return 0;
    }());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream in(base::ReadFile(report).value_or(""));
  int64_t sent = -1, dropped = -1, errors = -1, resumed = -1, lines = -1, second_run = -1;
  in >> sent >> dropped >> errors >> resumed >> lines >> second_run;
  EXPECT_EQ(second_run, 1) << "a new run of failures is said, never taken for a repeat";
  EXPECT_EQ(sent + dropped, 400);
  EXPECT_GT(dropped, 0) << "the disk filled";
  EXPECT_EQ(errors, 1) << "once per run of failures";
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(lines, sent + 1) << "what was counted as kept is on disk, whole";
}

TEST_F(KafkaTest, ZeroRetriesIsRefusedAndBufferOnly) {
  MockBroker broker(kTopic);
  auto cfg = kafkaConfig(broker.Bootstrap());
  cfg.retry_max = 0;
  auto p = KafkaPublisher::NewKafkaPublisher(nullptr, cfg, 2s);
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->IsConnected());
  // Said as what it is, a setting the client refused, not an unreachable broker.
  EXPECT_NE(log_.Text().find("[kafka] client configuration refused — using buffer only"),
            std::string::npos)
      << log_.Text();
  EXPECT_NE(log_.Text().find("retries"), std::string::npos) << log_.Text();
  EXPECT_EQ(log_.Text().find("cannot connect to brokers"), std::string::npos) << log_.Text();
  EXPECT_FALSE((*p)->Probe());  // nor is it tried again
}

TEST_F(KafkaTest, SaslIsAttemptedAndLoggedWithoutThePassword) {
  MockBroker broker(kTopic);
  auto cfg = kafkaConfig(broker.Bootstrap());
  cfg.sasl.enabled = true;
  cfg.sasl.mechanism = "scram-sha-256";
  cfg.sasl.username = "agent";
  cfg.sasl.password = "hunter2-secret";
  auto p = KafkaPublisher::NewKafkaPublisher(nullptr, cfg, 2s);
  ASSERT_TRUE(p);
  // The test broker has no SASL: the handshake the client attempts, with the mechanism chosen
  // (PLAIN for a lower-case SCRAM name), is refused.
  EXPECT_FALSE((*p)->IsConnected());
  EXPECT_NE(
      log_.Text().find("SASL Handshake not supported by broker (required by mechanism PLAIN)"),
      std::string::npos)
      << log_.Text();
  EXPECT_NE(log_.Text().find("[kafka] SASL enabled mechanism=scram-sha-256 user=agent"),
            std::string::npos);
  EXPECT_EQ(log_.Text().find("hunter2-secret"), std::string::npos);
}

TEST(KafkaSettings, MechanismChoiceAndPins) {
  EXPECT_EQ(saslMechanism("SCRAM-SHA-256"), "SCRAM-SHA-256");
  EXPECT_EQ(saslMechanism("SCRAM-SHA-512"), "SCRAM-SHA-512");
  for (const char* other : {"scram-sha-256", "PLAIN", "", "GSSAPI"}) {
    EXPECT_EQ(saslMechanism(other), "PLAIN") << other;
  }
  const std::string digest = "ab12cd34" + std::string(56, 'e');
  EXPECT_TRUE(pinMatches(digest, digest));
  EXPECT_TRUE(pinMatches(digest, "  AB12CD34" + std::string(56, 'E') + "\n"));
  EXPECT_FALSE(pinMatches(digest, "ab:12:cd:34" + std::string(56, 'e')));
  EXPECT_FALSE(pinMatches(digest, digest.substr(1)));
}

TEST_F(KafkaTest, TlsFileProblemsAreConstructionErrors) {
  auto cfg = kafkaConfig("127.0.0.1:1");
  cfg.tls.enabled = true;
  cfg.tls.ca_file = dir_ / "missing-ca.pem";
  auto p = KafkaPublisher::NewKafkaPublisher(nullptr, cfg, 200ms);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("kafka TLS: read CA file: "), std::string::npos);
  cfg.tls.ca_file = "";
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "cert.pem", "not a certificate", 0600));
  cfg.tls.cert_file = dir_ / "cert.pem";
  cfg.tls.key_file = dir_ / "key.pem";
  p = KafkaPublisher::NewKafkaPublisher(nullptr, cfg, 200ms);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("kafka TLS: load client cert: "), std::string::npos);
  // An encrypted key fails at once, without asking for a passphrase.
  std::string gen =
      "openssl req -x509 -newkey rsa:2048 -days 1 -subj /CN=agent -passout pass:pw "
      "-keyout " +
      dir_ / "enc.key" + " -out " + dir_ / "enc.pem" + " >/dev/null 2>&1 </dev/null";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  cfg.tls.cert_file = dir_ / "enc.pem";
  cfg.tls.key_file = dir_ / "enc.key";
  auto started = std::chrono::steady_clock::now();
  p = KafkaPublisher::NewKafkaPublisher(nullptr, cfg, 200ms);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("kafka TLS: load client cert: "), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Only one of the two files: TLS without a client certificate, no error.
  cfg.tls.key_file = "";
  cfg.tls.server_cert_sha256 = " abc ";
  p = KafkaPublisher::NewKafkaPublisher(nullptr, cfg, 200ms);
  ASSERT_TRUE(p);
  EXPECT_NE(log_.Text().find("[kafka] TLS certificate pinning enabled (pin=abc…)"),
            std::string::npos);
  EXPECT_NE(log_.Text().find("[kafka] TLS enabled (skip_verify=false)"), std::string::npos);
}

// SHA-256 of a PEM certificate's DER form, as the pin is written.
std::string certPin(const std::string& pem) {
  std::string cmd = "openssl x509 -in " + pem + " -outform der | sha256sum | cut -c1-64";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return std::string(base::TrimSpace(std::string_view(buf, n)));
}

class KafkaTlsTest : public KafkaTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  }
  config::KafkaConfig tlsConfig(const testing::TlsBroker& broker) {
    auto cfg = kafkaConfig(broker.Bootstrap());
    cfg.tls.enabled = true;
    cfg.tls.ca_file = broker.CaFile();
    return cfg;
  }
};

TEST_F(KafkaTlsTest, VerifiedChainAndUpperCasePinDeliver) {
  testing::TempDir certs;
  testing::TlsBroker broker(certs.path(), kTopic);
  ASSERT_FALSE(broker.Bootstrap().empty());
  auto cfg = tlsConfig(broker);
  std::string pin = certPin(broker.CertFile());
  ASSERT_EQ(pin.size(), 64u);
  cfg.tls.server_cert_sha256 = base::ToLower(pin);
  for (char& c : cfg.tls.server_cert_sha256) c = static_cast<char>(std::toupper(c));
  auto p = KafkaPublisher::NewKafkaPublisher(nullptr, cfg, 5s);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->IsConnected()) << log_.Text();
  security::Sequence seq;
  auto events = signedEvents(seq, 10);
  for (const auto& e : events) (*p)->Publish(e);
  ASSERT_TRUE((*p)->Close());
  EXPECT_EQ((*p)->Stats().sent, 10);
  EXPECT_EQ((*p)->Stats().dropped, 0);
}

TEST_F(KafkaTlsTest, WrongPinOrUntrustedChainRefused) {
  testing::TempDir certs;
  testing::TlsBroker broker(certs.path(), kTopic);
  auto cfg = tlsConfig(broker);
  cfg.tls.server_cert_sha256 = std::string(64, '0');
  auto p = KafkaPublisher::NewKafkaPublisher(nullptr, cfg, 3s);
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->IsConnected());
  EXPECT_NE(log_.Text().find("kafka TLS: certificate pin mismatch — got " +
                             certPin(broker.CertFile()) + ", want " + std::string(64, '0')),
            std::string::npos)
      << log_.Text();
  // No CA given and no skip: the test CA is not trusted.
  auto untrusted = kafkaConfig(broker.Bootstrap());
  untrusted.tls.enabled = true;
  p = KafkaPublisher::NewKafkaPublisher(nullptr, untrusted, 3s);
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->IsConnected());
}

TEST_F(KafkaTlsTest, SkipVerifyWithPinAcceptsOnlyThePinnedCertificate) {
  testing::TempDir certs;
  testing::TlsBroker broker(certs.path(), kTopic);
  auto cfg = kafkaConfig(broker.Bootstrap());
  cfg.tls.enabled = true;
  cfg.tls.skip_verify = true;
  cfg.tls.server_cert_sha256 = certPin(broker.CertFile());
  auto p = KafkaPublisher::NewKafkaPublisher(nullptr, cfg, 5s);
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->IsConnected()) << log_.Text();
  ASSERT_TRUE((*p)->Close());
  cfg.tls.server_cert_sha256 = "ab:" + cfg.tls.server_cert_sha256.substr(3);
  p = KafkaPublisher::NewKafkaPublisher(nullptr, cfg, 3s);
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->IsConnected());
}

}  // namespace
}  // namespace kesti::publisher
