#include "response/actions/common.h"

#include <signal.h>
#include <string.h>

#include <cctype>

#include "base/text.h"
#include "base/time.h"
#include "cmdutil/cmdutil.h"
#include "response/registry.h"

namespace kesti::response::actions {

ActionResult StartResult(const Command& c, const std::string& name) {
  ActionResult r = ActionResult::For(c);
  r.action = name;
  r.completed_at = CompletedAtNow();
  return r;
}

RunOutput Run(std::stop_token token, const std::vector<std::string>& argv,
              const std::string& search_path, std::chrono::milliseconds timeout) {
  cmdutil::Options o;
  o.search_path = search_path;
  o.timeout = timeout;
  return Run(token, argv, o);
}

std::pair<ActionResult, base::Status> DryRun(ActionResult r) {
  r.status = "dry_run";
  return {std::move(r), {}};
}

std::pair<ActionResult, base::Status> RunAndFinish(std::stop_token token, ActionResult r,
                                                   const std::vector<std::string>& argv,
                                                   const std::string& search_path,
                                                   std::chrono::milliseconds timeout, bool dry_run,
                                                   const std::string& error_prefix, bool cut) {
  r.details.Set("cmd", Join(argv));
  if (dry_run) return DryRun(std::move(r));
  auto run = Run(token, argv, search_path, timeout);
  if (auto out = std::string(base::TrimSpace(run.output)); !out.empty()) {
    r.details.Set("output", cut ? Truncate(out) : out);
  }
  if (!run.status) return {std::move(r), base::Error(error_prefix + run.status.error().Message())};
  r.status = "executed";
  return {std::move(r), {}};
}

RunOutput Run(std::stop_token token, const std::vector<std::string>& argv,
              const cmdutil::Options& o) {
  RunOutput r;
  auto out = cmdutil::CommandContext(token, argv, o);
  if (!out) {
    r.status = base::Error(
        out.error().Kind() == base::ErrorKind::kTimeout
            ? "signal: killed (limite de " + base::FormatDuration(o.timeout) + " dépassée)"
            : out.error().Message(),
        out.error().Kind());
    return r;
  }
  r.output = out->out + out->err;
  if (out->term_signal != 0) {
    // As the signal's description reads in lower case: "signal: killed", "signal: terminated".
    std::string name = ::strsignal(out->term_signal);
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    r.status = base::Error("signal: " + name);
  } else if (out->exit_code != 0) {
    r.status = base::Error("exit status " + std::to_string(out->exit_code));
  }
  return r;
}

std::string Truncate(const std::string& s) {
  if (s.size() <= 2000) return s;
  return s.substr(0, 2000) + "…[tronqué]";
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

}  // namespace kesti::response::actions
