// "binary_integrity": the agent's own executable against the digest recorded at its first start.
// The record ("agent.sha256" in the first state location that takes it, never a relative one) is
// sealed beside it ("agent.sha256.sig", an HMAC-SHA256 of its bytes under the event signing key):
// a changed executable, or a record whose seal does not verify, is CRITICAL at every check until
// the executable or the record is restored. The package's maintainer scripts remove both on an
// upgrade, so that the new executable is recorded at its next start.
#pragma once

#include <mutex>
#include <string>

#include "base/result.h"
#include "base/state.h"
#include "collector/collector.h"

namespace kesti::collectors {

class BinaryIntegrityCollector : public collector::TickCollector {
 public:
  struct Options {
    std::string executable{};  // "" for the running one
    base::StateLocations state = base::StateLocations::Default();
    std::string seal_key{};  // "" when there is none: the record is then taken unsealed
  };
  BinaryIntegrityCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "binary_integrity"; }
  // The first check, at once.
  void Begin(const ucef::HostInfo& host, collector::EventSink& out) override;
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token = {}) override;

  // One check: an event when the record was made or does not match, none when it matches.
  base::Result<ucef::EventPtr> check(const ucef::HostInfo& host);

 private:
  base::Status writeHash(const std::string& digest);

  const Options opt_;
  std::mutex mu_;
  bool unsealed_told_ = false;
};

}  // namespace kesti::collectors
