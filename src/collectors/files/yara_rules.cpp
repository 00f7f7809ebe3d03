#include "collectors/files/yara_rules.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <yara.h>

#include <algorithm>
#include <list>

#include "base/files.h"
#include "base/text.h"

namespace kesti::collectors {

namespace {

// libyara's global state, set up once for the process.
struct Library {
  int status = yr_initialize();
  ~Library() {
    if (status == ERROR_SUCCESS) yr_finalize();
  }
};

base::Status initLibrary() {
  static Library lib;
  if (lib.status != ERROR_SUCCESS) {
    return base::Error(fmt::format("libyara initialisation failed (error {})", lib.status));
  }
  return {};
}

bool isRuleFile(const std::string& name) {
  std::string lower = base::ToLower(name);
  return lower.ends_with(".yar") || lower.ends_with(".yara");
}

// The rule files of a directory, in name order, or the file itself.
base::Result<std::vector<std::string>> ruleFiles(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return base::Error(path + ": not an absolute path", base::ErrorKind::kInvalid);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return std::vector<std::string>{path};
  DIR* d = ::opendir(path.c_str());
  if (!d) return base::ErrnoError("open " + path, errno);
  std::vector<std::string> files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name[0] != '.' && isRuleFile(name)) files.push_back(base::JoinPath(path, name));
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    return base::Error(path + ": no rule file (.yar, .yara)", base::ErrorKind::kNotFound);
  }
  return files;
}

// What identifies a file's content at a moment: inode, size and change times; "-" when it is gone.
std::string stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return path + ":-\n";
  return fmt::format("{}:{}:{}:{}.{}:{}.{}\n", path, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// What a compilation needs to hear from libyara: the first error, and the includes it read.
struct CompileContext {
  std::string file;  // the rule file being added
  std::string first_error;
  std::list<std::string> includes;  // kept until libyara hands them back
  YaraRules::Included included;
};

void onCompilerMessage(int level, const char* file_name, int line, const YR_RULE*,
                       const char* message, void* user_data) {
  auto* ctx = static_cast<CompileContext*>(user_data);
  if (level != YARA_ERROR_LEVEL_ERROR || !ctx->first_error.empty()) return;
  ctx->first_error =
      fmt::format("{}:{}: {}", file_name && *file_name ? file_name : ctx->file, line, message);
}

// An include is read as a rule file is: relative names from the including rule file's
// directory, and only when nobody else can write it.
const char* onInclude(const char* include_name, const char*, const char*, void* user_data) {
  auto* ctx = static_cast<CompileContext*>(user_data);
  std::string name = include_name;
  if (name.empty() || name[0] != '/') name = base::JoinPath(base::DirName(ctx->file), name);
  name = base::CleanPath(name);
  // Stamped before it is read: a change from then on shows in the next fingerprint.
  ctx->included.paths.push_back(name);
  ctx->included.stamp += stampOf(name);
  auto text = base::ReadTrustedFile(name, YaraRules::kMaxRuleFile);
  if (!text) {
    if (ctx->first_error.empty()) ctx->first_error = "include: " + text.error().Message();
    return nullptr;
  }
  ctx->includes.push_back(std::move(*text));
  return ctx->includes.back().c_str();
}

void onIncludeDone(const char*, void*) {}

struct ScanContext {
  std::vector<YARAMatch> matches;
};

int onScanMessage(YR_SCAN_CONTEXT*, int message, void* data, void* user_data) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  const auto* rule = static_cast<const YR_RULE*>(data);
  YARAMatch m;
  m.Rule = rule->identifier;
  const char* tag;
  yr_rule_tags_foreach(rule, tag) { m.Tags.emplace_back(tag); }
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    switch (meta->type) {
      case META_TYPE_INTEGER:
        m.Meta.Set(meta->identifier, static_cast<int64_t>(meta->integer));
        break;
      case META_TYPE_BOOLEAN:
        m.Meta.Set(meta->identifier, meta->integer != 0);
        break;
      default:
        m.Meta.Set(meta->identifier, std::string(meta->string ? meta->string : ""));
    }
  }
  static_cast<ScanContext*>(user_data)->matches.push_back(std::move(m));
  return CALLBACK_CONTINUE;
}

base::Error scanError(int code) {
  switch (code) {
    case ERROR_SCAN_TIMEOUT:
      return base::Error("scan timed out", base::ErrorKind::kTimeout);
    case ERROR_COULD_NOT_MAP_FILE:
      return base::Error("could not map the file");
    case ERROR_INSUFFICIENT_MEMORY:
      return base::Error("insufficient memory");
    default:
      return base::Error(fmt::format("libyara error {}", code));
  }
}

}  // namespace

ucef::Json YARAMatch::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  j.Add("rule", Rule);
  if (!Tags.empty()) j.Add("tags", Tags);
  if (Meta.Size() > 0) j.Add("meta", Meta);
  return j;
}

base::Result<std::shared_ptr<const YaraRules>> YaraRules::Compile(const std::string& path,
                                                                  Included* included) {
  if (auto init = initLibrary(); !init) return init.error();
  auto files = ruleFiles(path);
  if (!files) return files.error();
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) {
    return base::Error("cannot create a YARA compiler");
  }
  struct Destroy {
    YR_COMPILER* c;
    ~Destroy() { yr_compiler_destroy(c); }
  } destroy{compiler};
  CompileContext ctx;
  struct Report {
    CompileContext& ctx;
    Included* out;
    ~Report() {
      if (out) *out = std::move(ctx.included);
    }
  } report{ctx, included};
  yr_compiler_set_callback(compiler, onCompilerMessage, &ctx);
  yr_compiler_set_include_callback(compiler, onInclude, onIncludeDone, &ctx);
  for (const auto& file : *files) {
    auto text = base::ReadTrustedFile(file, kMaxRuleFile);
    if (!text) return text.error();
    ctx.file = file;
    // Each file in a namespace of its own, as separate rule files are: the same rule name in two
    // files is not a clash.
    const std::string ns = base::BaseName(file);
    if (yr_compiler_add_string(compiler, text->c_str(), ns.c_str()) != 0) {
      return base::Error(ctx.first_error.empty() ? file + ": does not compile" : ctx.first_error,
                         base::ErrorKind::kInvalid);
    }
  }
  YR_RULES* rules = nullptr;
  if (int rc = yr_compiler_get_rules(compiler, &rules); rc != ERROR_SUCCESS) {
    return base::Error(fmt::format("{}: rules not built (libyara error {})", path, rc));
  }
  return std::shared_ptr<const YaraRules>(new YaraRules(rules, files->size()));
}

std::string YaraRules::Fingerprint(const std::string& path) {
  auto files = ruleFiles(path);
  if (!files) return "";
  std::string out;
  for (const auto& f : *files) out += stampOf(f);
  return out;
}

std::string YaraRules::Stamp(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += stampOf(p);
  return out;
}

YaraRules::~YaraRules() { yr_rules_destroy(rules_); }

base::Result<std::vector<YARAMatch>> YaraRules::ScanFd(int fd, std::chrono::seconds timeout) const {
  ScanContext ctx;
  int rc = yr_rules_scan_fd(rules_, fd, 0, onScanMessage, &ctx, static_cast<int>(timeout.count()));
  if (rc != ERROR_SUCCESS) return scanError(rc);
  return std::move(ctx.matches);
}

}  // namespace kesti::collectors
