#include "collectors/host/exec_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "base/text.h"
#include "cmdutil/cmdutil.h"
#include "collector/cmdline.h"

namespace kesti::collectors {

namespace {

using namespace std::chrono_literals;

constexpr auto kListingTimeout = 5s;

}  // namespace

std::string ShownLine(std::string_view line, size_t max) {
  return std::string(base::CutUTF8(collector::RedactCmdline(base::TrimSpace(line)), max));
}

ucef::Json ListOrNull(const std::vector<std::string>& items) {
  return items.empty() ? ucef::Json() : ucef::Json(items);
}

ExecLines::ExecLines(size_t kinds, size_t max_per_kind, size_t max_line, pid_t self, std::string ps)
    : max_per_kind_(max_per_kind),
      max_line_(max_line),
      self_(self),
      ps_(std::move(ps)),
      held_(kinds) {}

bool ExecLines::Foreign(const kernel::ProcessNotice& n) const {
  return n.kind == kernel::ProcessNotice::Kind::kExec && n.pid != self_ && n.ppid != self_;
}

std::string ExecLines::Line(const kernel::ProcessNotice& n) {
  return fmt::format("exec pid={}: {}", n.pid,
                     collector::ReportedCmdline(n.argv.empty() ? std::vector{n.exe} : n.argv));
}

void ExecLines::Hold(int32_t pid, size_t kind, std::string line) {
  std::lock_guard lock(mu_);
  auto& into = held_.at(kind);
  if (into.size() >= max_per_kind_) {
    ++dropped_;
    return;
  }
  into.push_back({pid, std::move(line)});
}

std::vector<std::vector<std::string>> ExecLines::Take(std::stop_token token, const KindOf& kind_of,
                                                      size_t& dropped) {
  std::vector<std::vector<std::string>> lists(held_.size());
  std::vector<std::unordered_set<int32_t>> listed(held_.size());
  if (!live_ || missed_.exchange(false)) {
    cmdutil::Options o;
    o.timeout = kListingTimeout;
    o.search_path = std::string(cmdutil::kSystemPath);
    if (auto out = cmdutil::CommandContext(token, {ps_, "aux"}, o); out && out->Success()) {
      for (std::string_view line : base::SplitTrimmed(out->out, '\n')) {
        const std::optional<size_t> kind = kind_of(line);
        if (!kind || *kind >= lists.size()) continue;
        auto f = base::Fields(line);
        int32_t pid = 0;
        if (f.size() > 1) std::from_chars(f[1].data(), f[1].data() + f[1].size(), pid);
        // The agent itself (and the listing it runs) are not findings.
        if (pid == self_ || lists[*kind].size() == max_per_kind_) continue;
        listed[*kind].insert(pid);
        lists[*kind].push_back(ShownLine(line, max_line_));
      }
    }
  }
  std::vector<std::vector<Held>> held(held_.size());
  {
    std::lock_guard lock(mu_);
    held.swap(held_);  // leaves held_ as many empty lists
    dropped = std::exchange(dropped_, 0);
  }
  for (size_t kind = 0; kind < held.size(); ++kind) {
    for (auto& h : held[kind]) {
      if (listed[kind].contains(h.pid)) continue;
      if (lists[kind].size() == max_per_kind_) {
        ++dropped;
        continue;
      }
      lists[kind].push_back(std::move(h.line));
    }
  }
  return lists;
}

}  // namespace kesti::collectors
