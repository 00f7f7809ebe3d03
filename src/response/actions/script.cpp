#include "response/actions/script.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hex.h"
#include "base/json_read.h"
#include "base/text.h"
#include "cmdutil/cmdutil.h"
#include "response/actions/common.h"
#include "security/signing.h"

namespace kesti::response::actions {

namespace {

using nlohmann::json;
constexpr size_t kMaxScriptBytes = 16 << 20;

base::Error fail(std::string msg) { return base::Error(std::move(msg)); }

}  // namespace

base::Result<ScriptManifest> DecodeManifest(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return fail("JSON mal formé");
  const json& j = *parsed;
  ScriptManifest m;
  try {
    for (const auto& [k, v] : j.items()) {
      std::string key = base::ToLower(k);
      if (v.is_null()) continue;
      if (key == "name") m.name = v.get<std::string>();
      if (key == "description") m.description = v.get<std::string>();
      if (key == "args") m.args = v.get<std::vector<std::string>>();
      if (key == "supported_os") m.supported_os = v.get<std::vector<std::string>>();
      if (key == "timeout_sec") {
        if (!v.is_number_integer()) return fail("timeout_sec : entier attendu");
        m.timeout_sec = v.get<int64_t>();
      }
      if (key == "interpreter") m.interpreter = v.get<std::string>();
      if (key == "script_sha256") m.script_sha256 = v.get<std::string>();
      if (key == "signature") m.signature = v.get<std::string>();
    }
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  return m;
}

base::Result<std::vector<std::string>> collectArgs(const Command& c, const ScriptManifest& m) {
  std::vector<std::string> args;
  args = c.details.ArgTexts();
  if (args.size() != m.args.size()) {
    std::string names;
    for (size_t i = 0; i < m.args.size(); ++i) names += (i ? "," : "") + m.args[i];
    return fail(fmt::format("attendu {} arg(s) ({}), reçu {}", m.args.size(), names, args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find_first_of(";&|<>$`\n\r\\\"'") != std::string::npos) {
      return fail(fmt::format("arg #{} contient des méta-caractères shell interdits", i));
    }
    if (args[i].size() > 1024) return fail(fmt::format("arg #{} trop long (>1024 chars)", i));
  }
  return args;
}

std::pair<ActionResult, base::Status> RunScript::Execute(std::stop_token token, const Command& c,
                                                         bool dry_run) {
  ActionResult r = StartResult(c, Name());
  const std::string& name = c.target;
  if (name.empty()) return {r, fail("target (nom du script) requis")};
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    return {r, fail("nom de script invalide (chars interdits) : " + base::Quote(name))};
  }
  // The directory and its files decide what runs as root: nobody else may be able to change
  // them.
  const std::string manifest_path = base::JoinPath(ScriptsDir, name + ".json");
  auto text = base::ReadTrustedFile(manifest_path, 1 << 20);
  if (!text) return {r, fail("manifest introuvable : " + text.error().Message())};
  auto m = DecodeManifest(*text);
  if (!m) return {r, fail("manifest illisible : " + m.error().Message())};
  if (m->name != name) {
    return {r, fail("nom dans manifest ne correspond pas au fichier : " + base::Quote(m->name) +
                    " vs " + base::Quote(name))};
  }
  if (SigningKey.empty()) {
    return {r, fail("clé de signature absente — refus d'exécuter un script non vérifié")};
  }
  if (auto field = ManifestFieldWithSeparator(*m); !field.empty()) {
    return {r, fail(fmt::format("manifest refusé : le champ {} contient un séparateur de la forme "
                                "signée",
                                field))};
  }
  if (!security::VerifyEvent(ScriptCanonical(*m), SigningKey, m->signature)) {
    return {r, fail("signature manifest INVALIDE — script non autorisé")};
  }
  if (Revocations) {
    if (auto why = Revocations->IsRevoked(m->script_sha256, m->signature)) {
      return {r, fail("script révoqué : " + *why)};
    }
  }
  if (std::find(m->supported_os.begin(), m->supported_os.end(), "linux") == m->supported_os.end()) {
    return {r, fail("script " + base::Quote(name) + " ne supporte pas linux")};
  }
  // Read once, without following a link; what was read is what runs, from a sealed copy.
  const std::string script_path = base::JoinPath(ScriptsDir, name + ".sh");
  auto bytes = base::ReadTrustedFile(script_path, kMaxScriptBytes);
  if (!bytes) return {r, fail("script introuvable : " + bytes.error().Message())};
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), d);
  if (base::HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d)) != m->script_sha256) {
    return {r, fail("hash script ne correspond pas au manifest — modification détectée")};
  }
  auto args = collectArgs(c, *m);
  if (!args) return {r, args.error()};
  r.details.Set("script", name)
      .Set("interpreter", m->interpreter)
      .Set("args_count", static_cast<int64_t>(args->size()))
      .Set("script_sha256", m->script_sha256);
  const std::string interpreter = m->interpreter.empty() ? "sh" : m->interpreter;
  auto program = cmdutil::LookPathIn(interpreter, interpreter_path_);
  if (interpreter.find('/') != std::string::npos || !program) {
    return {r, fail("script " + base::Quote(name) + " : interpréteur " + base::Quote(interpreter) +
                    " introuvable dans les répertoires système")};
  }
  if (dry_run) return DryRun(r);
  int sealed = ::memfd_create(("kesti-script-" + name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (sealed < 0) return {r, fail("script " + base::Quote(name) + " : memfd_create")};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{sealed};
  if (!base::WriteAll(sealed, *bytes) ||
      ::fcntl(sealed, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return {r, fail("script " + base::Quote(name) + " : copie scellée impossible")};
  }
  std::vector<std::string> argv = {*program, "/proc/self/fd/3"};
  argv.insert(argv.end(), args->begin(), args->end());
  const int64_t limit = m->timeout_sec >= 1 && m->timeout_sec <= 1800 ? m->timeout_sec : 60;
  cmdutil::Options o;
  o.timeout = std::chrono::seconds(limit);
  o.pass_fd = sealed;
  // The script's own exit decides; what it left running is given a moment to finish its output,
  // then ended with it.
  o.exit_grace = std::chrono::milliseconds(500);
  o.kill_group_on_exit = true;
  auto run = Run(token, argv, o);
  if (auto t = std::string(base::TrimSpace(run.output)); !t.empty())
    r.details.Set("output", Truncate(t));
  if (!run.status) {
    return {r, fail("script " + base::Quote(name) + " : " + run.status.error().Message())};
  }
  r.status = "executed";
  return {r, {}};
}

}  // namespace kesti::response::actions
