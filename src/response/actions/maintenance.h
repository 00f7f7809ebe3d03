// The maintenance actions: restart_service, update_os, update_software, eject_usb and
// mail_connect_prompt. Every name they take is checked against a strict pattern before any
// program runs, and every argument vector separates options from the name with "--".
#pragma once

#include <string>
#include <vector>

#include "response/actions/common.h"
#include "response/registry.h"

namespace kesti::response::actions {

// A systemd unit name; a package name; a device or mount point (an absolute path).
bool isServiceName(const std::string& s);
bool isPackageName(const std::string& s);
bool isDevicePath(const std::string& s);
bool isProtectedMount(const std::string& path);
bool isTrustedConsentURL(const std::string& text);

class RestartService : public Action {
 public:
  explicit RestartService(std::vector<std::string> extra_protected = {},
                          std::string search_path = std::string(kSystemPath))
      : Protected(std::move(extra_protected)), path_(std::move(search_path)) {}
  std::string Name() const override { return "restart_service"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token, const Command&, bool) override;
  bool isProtected(const std::string& name) const;
  std::vector<std::string> Protected;
  std::chrono::milliseconds Timeout = kProgramTimeout;

 private:
  const std::string path_;
};

class UpdateOS : public Action {
 public:
  explicit UpdateOS(std::string search_path = std::string(kSystemPath))
      : path_(std::move(search_path)) {}
  std::string Name() const override { return "update_os"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token, const Command&, bool) override;
  std::chrono::milliseconds Timeout = kUpdateTimeout;  // each step's

 private:
  const std::string path_;
};

class UpdateSoftware : public Action {
 public:
  explicit UpdateSoftware(std::vector<std::string> extra_protected = {},
                          std::string search_path = std::string(kSystemPath))
      : Protected(std::move(extra_protected)), path_(std::move(search_path)) {}
  std::string Name() const override { return "update_software"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token, const Command&, bool) override;
  bool isProtected(const std::string& name) const;
  std::vector<std::string> Protected;
  std::chrono::milliseconds Timeout = kUpdateTimeout;

 private:
  const std::string path_;
};

class EjectUSB : public Action {
 public:
  explicit EjectUSB(std::string search_path = std::string(kSystemPath))
      : path_(std::move(search_path)) {}
  std::string Name() const override { return "eject_usb"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token, const Command&, bool) override;
  std::chrono::milliseconds Timeout = kProgramTimeout;  // for each of its programs

 private:
  const std::string path_;
};

class MailConnectPrompt : public Action {
 public:
  // run_dir: where the desktop users' session directories are (/run/user).
  explicit MailConnectPrompt(std::string search_path = std::string(kSystemPath),
                             std::string run_dir = "/run/user")
      : path_(std::move(search_path)), run_dir_(std::move(run_dir)) {}
  std::string Name() const override { return "mail_connect_prompt"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token, const Command&, bool) override;
  std::chrono::milliseconds Timeout = kProgramTimeout;  // for each of its programs

 private:
  const std::string path_;
  const std::string run_dir_;
};

}  // namespace kesti::response::actions
