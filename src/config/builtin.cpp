#include "config/config.h"

namespace kesti::config {

// Used in place of a missing file, and under one that exists: a key the file leaves out takes its
// value here (the response engine's switch excepted, which only a file turns on).
const std::string_view kBuiltinConfig = R"yaml(# Kesti agent: built-in configuration
agent:
  id: ""
  location: "Bureau"
  equipment_type: "workstation"
  # The code shared by the machines of one user in the back end; empty: not linked.
  user_link_code: ""

collection:
  cpu_interval: "5s"
  memory_interval: "5s"
  disk_interval: "30s"
  network_interval: "5s"
  process_interval: "10s"
  hardware_interval: "60s"
  syslog_interval: "10s"
  logtamper_interval: "30s"
  arpspoofing_interval: "15s"
  softwareinventory_interval: "2m"
  selfprotect_interval: "30s"
  usb_interval: "15s"
  auth_interval: "30s"
  fim_interval: "1h"
  dnssecurity_interval: "30s"
  ntp_interval: "5m"
  libinjection_interval: "60s"
  rootkit_interval: "60s"
  binaryintegrity_interval: "1h"
  procevents_interval: "2s"
  # Process starts and exits listed per second at most.
  procevents_max_per_s: 2000
  # Collectors that are not started, by name.
  disabled: []
  # Journal files read by the log collectors: "" for the host's own journal.
  journal_dir: ""

# The servers the network collectors contact.
network:
  ntp_server: "pool.ntp.org"
  connectivity_url: "http://connectivitycheck.gstatic.com/generate_204"
  dns_test_names: ["dns.google", "cloudflare.com"]
  gateway_probe_port: 80

filesystem:
  enabled: true
  recursive: true
  max_depth: 2
  max_watched_dirs: 0
  exclude_dirs: []
  watch_paths:
    - "~/Downloads"
    - "~/Documents"
    - "~/Desktop"
    - "~/kesti-demo-lab"
    - "~/.ssh"
    - "~/.bashrc"
    - "~/.bash_profile"
    - "~/.zshrc"
    - "~/.profile"
    - "~/.bash_history"
    - "~/.zsh_history"
    - "~/.sh_history"
    - "~/.history"
    - "/tmp"
    - "/var/tmp"
    - "/dev/shm"
    - "%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp"
    - "%APPDATA%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"
    - "%SystemRoot%\\System32\\Tasks"
    - "%SystemRoot%\\System32\\drivers"
    - "%SystemRoot%\\System32\\drivers\\etc"
    - "%SystemRoot%\\System32\\config"
    - "%SystemRoot%\\System32\\wbem\\Repository"
    - "%USERPROFILE%\\Documents\\WindowsPowerShell"
    - "%USERPROFILE%\\Documents\\PowerShell"
    - "%SystemRoot%\\System32\\WindowsPowerShell\\v1.0"
    - "%APPDATA%\\Microsoft\\Word\\STARTUP"
    - "%APPDATA%\\Microsoft\\Templates"
    - "%SystemRoot%\\Temp"
    - "%TEMP%"
    - "%ProgramData%"
    - "C:\\Program Files"
    - "C:\\Program Files (x86)"
    - "C:\\Users\\Public"
    - "/etc"
    - "/etc/sudoers.d"
    - "/etc/systemd/system"
    - "/usr/lib/systemd/system"
    - "/etc/cron.d"
    - "/var/spool/cron"
    - "/etc/ld.so.conf.d"
    - "/usr/local/bin"
    - "/usr/bin"
    - "/Library/LaunchDaemons"
    - "/Library/LaunchAgents"
    - "~/Library/LaunchAgents"
    - "/Library/StartupItems"
    - "~/Library/Application Support"
    - "~/Library/Preferences"
    - "/usr/lib/cron/tabs"
  ransomware:
    mass_operation_threshold: 20
    mass_operation_window_seconds: 30
    suspicious_extensions:
      [".locked", ".crypto", ".encrypted", ".enc", ".crypt", ".pay", ".ransom", ".zepto",
       ".cerber", ".wnry", ".wncry", ".rdm"]
    ransom_note_patterns:
      ["README", "HELP_DECRYPT", "DECRYPT_INSTRUCTION", "HOW_TO_DECRYPT", "YOUR_FILES",
       "RESTORE_FILES", "FILES_ENCRYPTED"]

kafka:
  brokers: ["localhost:9092"]
  topic: "cyber.raw"
  batch_size: 50
  flush_interval_ms: 1000
  retry_max: 3
  tls:
    enabled: false
    cert_file: ""
    key_file: ""
    ca_file: ""
    skip_verify: false
    server_cert_sha256: ""
  sasl:
    enabled: false
    mechanism: "PLAIN"
    username: ""
    password: ""

buffer:
  enabled: true
  path: "/var/lib/kesti/buffer"
  max_size_mb: 100
  flush_interval_seconds: 5

deduplication:
  enabled: true
  medium_cooldown: "5m"
  high_cooldown: "3m"
  critical_cooldown: "1m"

response:
  enabled: true
  dry_run: false
  default_policy: "require_approval"
  max_command_age: "24h"
  sign_details: false
  program_timeout: "60s"
  update_timeout: "30m"
  policies:
    mail_connect_prompt: "auto"
)yaml";

}  // namespace kesti::config
