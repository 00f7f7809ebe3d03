// The response engine: signed commands from the back end's command topic are decoded, checked
// (addressee, signature, age, replay, rate, circuit breaker), handed to the registry, and every
// command accepted for this agent is answered on the result topic. It runs beside the event
// pipeline on a Kafka connection of its own, protected like the event connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/state.h"
#include "config/config.h"
#include "response/breaker.h"
#include "response/command_record.h"
#include "response/rate_limiter.h"
#include "response/registry.h"
#include "security/command_sig.h"

namespace kesti::response {

using Deadline = std::chrono::steady_clock::time_point;

struct EngineOptions {
  std::vector<std::string> brokers;
  std::string command_topic, result_topic, group_id, equipment_id;
  std::shared_ptr<Registry> registry;
  std::string signing_key;  // the event signing key, for HMAC-signed commands
  bool dry_run = false;
  config::KafkaConfig kafka;                  // the connection's TLS and SASL settings
  std::unique_ptr<RateLimiter> rate_limiter;  // null: the built-in table
  std::optional<std::string> public_key;      // unset: looked for in key_locations
  std::vector<std::string> key_locations = security::publicKeyLocations();
  std::unique_ptr<CircuitBreaker> breaker;  // null: 20 in 300 s, state in the state locations
  std::unique_ptr<CommandRecord> record;    // null: in the state locations
  base::Duration max_command_age = std::chrono::hours(24);  // 0: no age check
  bool sign_details = false;                                // the signature covers the details too
  base::StateLocations state = base::StateLocations::Default();
  std::chrono::milliseconds connect_wait = std::chrono::seconds(5);
  // Commands that failed authentication and were dropped without an answer (shared with the
  // status file).
  std::shared_ptr<std::atomic<int64_t>> unanswered = std::make_shared<std::atomic<int64_t>>(0);
};

// A command that fails authentication is answered only when it names this agent, and then at
// most kUnauthenticatedAnswers a second; the others are counted and said in one line a minute.
inline constexpr int kUnauthenticatedAnswers = 5;

class Engine {
 public:
  // Connects the result producer (the wait for the brokers ends early when token fires).
  static base::Result<std::unique_ptr<Engine>> NewEngine(EngineOptions o, std::stop_token token);
  ~Engine();

  // Consumes the command topic until token fires, then ends the running actions and closes the
  // consumer and the producer, by stop_by() at the latest.
  base::Status Run(std::stop_token token, const std::function<Deadline()>& stop_by);
  // One command, from the message value to its published result.
  void handle(std::stop_token token, std::string_view value);

 private:
  class Producer;
  class Consumer;
  explicit Engine(EngineOptions o);
  void publish(const ActionResult& r);
  void deny(const Command& c, std::string_view status, const std::string& error);
  base::Status verify(const Command& c, const std::string& public_key) const;
  // The key from the key files (a refusal denies every command until it is mended); looked at
  // again at most once a second while refused.
  void loadKey();
  // A command that failed authentication: answered (and logged) when it names this agent and
  // the answers of the last second leave room, else counted. c is null when nothing decoded;
  // log_line replaces the plain refusal line.
  void unauthenticated(const Command* c, const std::string& why, std::string log_line = "");
  // The minute's line on the commands dropped unanswered, when one is due.
  void sayUnanswered();

  EngineOptions o_;
  std::string public_key_;
  std::unique_ptr<Producer> producer_;

  std::mutex key_mu_;
  std::string key_refusal_;  // guarded by key_mu_
  std::chrono::steady_clock::time_point key_checked_;

  std::mutex unauth_mu_;
  std::chrono::steady_clock::time_point answers_second_, summary_at_;
  int answers_in_second_ = 0;
  int64_t unanswered_in_minute_ = 0;
};

// The engine of the running agent, on a thread of its own.
class ResponseEngine {
 public:
  enum class State { kConnecting, kRunning, kStopped };

  ~ResponseEngine();
  // Stops taking commands, ends the running actions and closes the connection by `by`.
  void Stop(Deadline by);
  // Commands that failed authentication and were dropped without an answer.
  int64_t Unanswered() const { return unanswered_->load(); }
  // "connecting (why the last attempt failed)", "running" or "stopped (why)".
  std::string StateText() const;

 private:
  // The engine thread's state, for the status file.
  class Shared {
   public:
    void Set(State s, std::string why) {
      std::lock_guard lock(mu_);
      state_ = s;
      why_ = std::move(why);
    }
    std::pair<State, std::string> Get() const {
      std::lock_guard lock(mu_);
      return {state_, why_};
    }

   private:
    mutable std::mutex mu_;
    State state_ = State::kConnecting;
    std::string why_;
  };

  friend std::unique_ptr<ResponseEngine> startResponseEngine(const config::Config&,
                                                             const std::string&, const std::string&,
                                                             const base::StateLocations&);
  ResponseEngine() = default;
  std::atomic<Deadline> stop_by_{Deadline::max()};
  std::shared_ptr<std::atomic<int64_t>> unanswered_ = std::make_shared<std::atomic<int64_t>>(0);
  Shared state_;
  std::jthread thread_;
};

// Starts the engine when response.enabled (returns at once; the connection is made on the
// engine's thread); null when disabled.
std::unique_ptr<ResponseEngine> startResponseEngine(const config::Config& cfg,
                                                    const std::string& agent_id,
                                                    const std::string& signing_key,
                                                    const base::StateLocations& state);

}  // namespace kesti::response
