// YARA rules compiled in-process with libyara, from one rule file or from every rule file (.yar,
// .yara) of a directory, each in a namespace of its own. Rules decide what is reported, so they
// are read like every trust anchor: from an absolute path, and only from files and directories no
// other user can write; an include is read under the same conditions.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "ucef/json.h"

struct YR_RULES;

namespace kesti::collectors {

struct YARAMatch {
  std::string Rule;
  std::vector<std::string> Tags;
  ucef::Json Meta = ucef::Json::MakeMap();  // the rule's metadata: strings, integers, booleans

  ucef::Json ToJson() const;
};

class YaraRules {
 public:
  static constexpr size_t kMaxRuleFile = 32 << 20;

  // The files a compilation included, and their Stamp as each was read.
  struct Included {
    std::vector<std::string> paths;
    std::string stamp;
  };

  // Compiles the rules of path; the error names the first problem, a compiler error with its
  // file and line. included, when given, receives what was included, whether the compilation
  // succeeded or not.
  static base::Result<std::shared_ptr<const YaraRules>> Compile(const std::string& path,
                                                                Included* included = nullptr);
  // What the rule files of path are now, to tell when one was changed, added or removed; "" when
  // path cannot be read.
  static std::string Fingerprint(const std::string& path);
  // The same for a list of files (what was included); a file that is gone has a stamp too.
  static std::string Stamp(const std::vector<std::string>& paths);

  ~YaraRules();
  YaraRules(const YaraRules&) = delete;
  YaraRules& operator=(const YaraRules&) = delete;

  size_t Files() const { return files_; }
  // Scans what fd holds (the whole file, mapped), for at most timeout.
  base::Result<std::vector<YARAMatch>> ScanFd(int fd, std::chrono::seconds timeout) const;

 private:
  YaraRules(YR_RULES* rules, size_t files) : rules_(rules), files_(files) {}
  YR_RULES* rules_;
  size_t files_;
};

}  // namespace kesti::collectors
