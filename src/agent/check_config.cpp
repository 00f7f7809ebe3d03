#include "agent/check_config.h"

#include <librdkafka/rdkafkacpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "config/reference.h"
#include "logger/logger.h"
#include "publisher/kafka.h"

namespace kesti::agent {

int RunCheckConfig(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::cout << "error: " << path << ": no such file (the agent would run on its built-in "
              << "configuration)\n";
    return 1;
  }
  // The loader's warnings, as the agent would log them.
  std::cout.flush();
  logger::InitTo(false, STDOUT_FILENO);
  auto loaded = config::Load(path);
  if (!loaded) {
    std::cout << "error: " << loaded.error().Message() << "\n";
    return 1;
  }
  const config::Config& c = *loaded;
  // Files the configuration names that the agent reads.
  auto need = [&](const std::string& key, const std::string& file, bool dir) {
    if (file.empty()) return;
    struct stat f;
    if (::stat(file.c_str(), &f) != 0) {
      std::cout << "warning: " << key << ": " << file << ": no such "
                << (dir ? "directory" : "file") << "\n";
    } else if (dir != S_ISDIR(f.st_mode)) {
      std::cout << "warning: " << key << ": " << file << ": not a " << (dir ? "directory" : "file")
                << "\n";
    }
  };
  // What the agent would stop on at its start: the files of the broker connection's security,
  // read as the Kafka output reads them.
  if (c.publisher.mode != "file" && (c.kafka.tls.enabled || c.kafka.sasl.enabled)) {
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    if (auto s = publisher::ApplyConnectionSecurity(*conf, c.kafka, nullptr); !s) {
      std::cout << "error: " << s.error().Message() << "\n";
      return 1;
    }
  }
  need("collection.journal_dir", c.collection.journal_dir, true);
  if (!c.collection.yarascan_rules.empty()) {
    struct stat f;
    if (::stat(c.collection.yarascan_rules.c_str(), &f) != 0) {
      std::cout << "warning: collection.yarascan_rules: " << c.collection.yarascan_rules
                << ": no such file or directory\n";
    }
  }
  std::vector<std::string> absent;
  for (const auto& p : c.filesystem.watch_paths) {
    if (::stat(p.c_str(), &st) != 0) absent.push_back(p);
  }
  if (!absent.empty()) {
    std::cout << "note: " << absent.size() << " of " << c.filesystem.watch_paths.size()
              << " filesystem.watch_paths do not exist on this host (watched once they do):";
    for (size_t i = 0; i < absent.size() && i < 5; ++i) std::cout << " " << absent[i];
    std::cout << (absent.size() > 5 ? " ...\n" : "\n");
  }
  std::cout << "effective configuration:\n" << config::EffectiveConfig(c).dump(2) << "\n";
  return 0;
}

}  // namespace kesti::agent
