// run_script: runs one of the scripts installed in the scripts directory, authorised by its
// signed manifest, with arguments checked one by one. The bytes that are run are the bytes that
// were hashed and compared with the manifest, and the interpreter is a system program.
#pragma once

#include <memory>
#include <string>

#include "response/registry.h"
#include "response/revocation.h"

namespace kesti::response::actions {

// Where an interpreter named by a manifest is looked for: never the agent's own PATH.
inline constexpr std::string_view kInterpreterPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

base::Result<ScriptManifest> DecodeManifest(std::string_view json);
// The arguments of details.args (else details.arg) in their default text form, checked against
// the manifest's count and for shell metacharacters and length.
base::Result<std::vector<std::string>> collectArgs(const Command& c, const ScriptManifest& m);

class RunScript : public Action {
 public:
  RunScript(std::string scripts_dir, std::string signing_key,
            std::shared_ptr<RevocationStore> revocations = nullptr,
            std::string interpreter_path = std::string(kInterpreterPath))
      : ScriptsDir(scripts_dir.empty() ? "/etc/kesti/scripts" : std::move(scripts_dir)),
        SigningKey(std::move(signing_key)),
        Revocations(std::move(revocations)),
        interpreter_path_(std::move(interpreter_path)) {}
  std::string Name() const override { return "run_script"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token token, const Command& c,
                                                bool dry_run) override;

  const std::string ScriptsDir;
  const std::string SigningKey;
  const std::shared_ptr<RevocationStore> Revocations;

 private:
  const std::string interpreter_path_;
};

}  // namespace kesti::response::actions
