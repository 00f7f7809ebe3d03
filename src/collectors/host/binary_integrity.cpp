#include "collectors/host/binary_integrity.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "collector/hashing.h"
#include "logger/logger.h"
#include "security/signing.h"

namespace kesti::collectors {

namespace {

const base::StateFile kHashFile("agent.sha256", "the digest of the agent's executable");
const base::StateFile kHashSeal("agent.sha256.sig", "the executable digest's seal");

std::string sealPath(const std::string& path) { return path + ".sig"; }

base::Result<std::string> executablePath(const std::string& given) {
  if (!given.empty()) return given;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::ErrnoError("readlink /proc/self/exe", errno);
  std::string path(buf, static_cast<size_t>(n));
  // Replaced while running: the file now at the path is the one that counts.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

BinaryIntegrityCollector::BinaryIntegrityCollector(base::Duration interval, Options options)
    : TickCollector(interval), opt_(std::move(options)) {}

void BinaryIntegrityCollector::Begin(const ucef::HostInfo& host, collector::EventSink& out) {
  auto ev = check(host);
  if (!ev) {
    logger::Warnf("[{}] collect error: {}", Name(), ev.error().Message());
  } else if (*ev && out.TrySend(*ev) != base::SendStatus::kOk) {
    logger::Warnf("[{}] output channel full, dropping event", Name());
  }
}

collector::result BinaryIntegrityCollector::CollectOnce(const ucef::HostInfo& host,
                                                        std::stop_token) {
  auto ev = check(host);
  if (!ev) return {nullptr, ev.error()};
  return {*ev, std::nullopt};
}

base::Result<ucef::EventPtr> BinaryIntegrityCollector::check(const ucef::HostInfo& host) {
  std::lock_guard lock(mu_);
  auto exe = executablePath(opt_.executable);
  if (!exe) return base::Error::Wrap("get executable path", exe.error());
  auto current = collector::sha256FileLimited(*exe);
  if (!current) return base::Error::Wrap("read binary", current.error());

  auto event = [&](ucef::Severity sev, std::string summary, const std::string& stored,
                   bool matches) {
    auto ev = ucef::NewEvent(ucef::EventType::kSecurity, sev, std::move(summary), host);
    ev->details = ucef::Json::MakeRecord()
                      .Add("current_hash", *current)
                      .Add("stored_hash", stored)
                      .Add("matches", matches)
                      .Add("binary_path", *exe);
    return ev;
  };
  auto altered = [&](const std::string& file, const std::string& stored, std::string reason) {
    auto ev =
        event(ucef::Severity::kCritical,
              "ALERTE CRITIQUE : empreinte de référence du binaire agent altérée", stored, false);
    ev->details.Add("baseline_file", file).Add("reason", std::move(reason));
    return ev;
  };

  for (const auto& file : kHashFile.Paths(opt_.state)) {
    if (file.empty() || file[0] != '/') continue;
    auto text = base::ReadTrustedFile(file, base::kStateFileMax);
    if (!text) {
      if (text.error().Kind() != base::ErrorKind::kNotFound) {
        logger::Warnf("[{}] baseline {} skipped: {}", Name(), file, text.error().Message());
        continue;
      }
      if (::access(sealPath(file).c_str(), F_OK) == 0) {
        return altered(file, "", "the baseline file was removed, its seal is still there");
      }
      continue;
    }
    std::string stored = *text;
    if (stored.ends_with('\n')) stored.pop_back();
    if (stored.empty()) break;  // an empty record counts as none: made anew
    if (opt_.seal_key.empty()) {
      if (!unsealed_told_) {
        logger::Warnf("[{}] no signing key: the baseline {} is taken unsealed", Name(), file);
        unsealed_told_ = true;
      }
    } else if (auto seal = base::ReadTrustedFile(sealPath(file), 256); !seal) {
      return altered(file, stored, "seal unreadable: " + seal.error().Message());
    } else if (!security::VerifyEvent(*text, opt_.seal_key, base::TrimSpace(*seal))) {
      return altered(file, stored, "the seal does not match the baseline's bytes");
    }
    if (stored == *current) return ucef::EventPtr{};
    return event(ucef::Severity::kCritical, "ALERTE CRITIQUE : Binaire agent modifié ou remplacé",
                 stored, false);
  }

  if (auto written = writeHash(*current); !written) {
    return base::Error::Wrap("write baseline hash", written.error());
  }
  return event(ucef::Severity::kInfo, "Baseline binaire établie", *current, true);
}

base::Status BinaryIntegrityCollector::writeHash(const std::string& digest) {
  const std::string file = base::FirstWritableStateFile(opt_.state, kHashFile.Name());
  if (file.empty()) return base::Error("no writable path for hash storage");
  const std::string bytes = digest + "\n";
  if (auto st = base::WriteFileAtomic(file, bytes, 0600); !st) return st;
  if (opt_.seal_key.empty()) {
    ::unlink(sealPath(file).c_str());
    return {};
  }
  return base::WriteFileAtomic(sealPath(file), security::SignEvent(bytes, opt_.seal_key), 0600);
}

}  // namespace kesti::collectors
