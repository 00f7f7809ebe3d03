#!/usr/bin/env bash
# package_test.sh DEB: the Debian package as an administrator meets it. Its contents (stripped
# executable, unit with UMask, log rotation, man page, copyright, changelog), lintian without an
# error, and its maintainer scripts run against recording deb-systemd-helper, deb-systemd-invoke
# and systemctl for an installation, an upgrade with the unit disabled, a start that fails, an
# image without a running systemd, a removal and a purge; then the packaged agent itself with
# the shipped configuration, a short one and a fatal one. Everything runs in a private mount
# namespace where /etc and /var are overlays and /run a tmpfs (the agent in a network namespace
# of its own too): nothing reaches the machine.
set -euo pipefail
deb=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/kesti-agent ./lib/systemd/system/KestiAgent.service ./etc/kesti/agent.yaml \
  ./etc/logrotate.d/kesti-agent ./usr/share/man/man8/kesti-agent.8.gz \
  ./usr/share/doc/kesti-agent/copyright ./usr/share/doc/kesti-agent/changelog.gz; do
  grep -q " $f\$" <<<"$contents" || fail "missing $f"
done
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
grep -q '^UMask=0027$' "$work/root/lib/systemd/system/KestiAgent.service" || fail "no UMask=0027"
if readelf -S "$work/root/usr/bin/kesti-agent" | grep -q '\.symtab'; then fail "not stripped"; fi
grep -q copytruncate "$work/root/etc/logrotate.d/kesti-agent" || fail "log rotation"
zcat "$work/root/usr/share/man/man8/kesti-agent.8.gz" | grep -q -- '-check' || fail "man page"
grep -q '/etc/logrotate.d/kesti-agent' "$work/control/conffiles" || fail "conffiles"
unit="$work/root/lib/systemd/system/KestiAgent.service"
for line in Type=notify RestartPreventExitStatus=78 Alias=kesti-agent.service LimitNOFILE=65536 \
  Documentation=man:kesti-agent\(8\); do
  grep -qx "$line" "$unit" || fail "unit without $line"
done
if command -v lintian >/dev/null; then
  lint=$(lintian "$deb" 2>&1 | grep -v 'root privileges' || true)
  if grep -q '^E:' <<<"$lint"; then fail "lintian: $lint"; fi
fi

# Recording helpers: each call is a line of calls.log.
mkdir -p "$work/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  cat >"$work/bin/$tool" <<TOOL
#!/bin/sh
echo "$tool \$*" >>"\$CALLS"
if [ "$tool" = deb-systemd-helper ] && [ "\$1" = --quiet ] && [ "\$2" = was-enabled ]; then
  [ "\${WAS_ENABLED:-1}" = 1 ]
  exit
fi
if [ "$tool" = deb-systemd-invoke ] && [ -n "\${START_FAILS:-}" ]; then exit 1; fi
exit 0
TOOL
  chmod +x "$work/bin/$tool"
done

# One scenario: CMD run as root in the private namespace, systemd running or not.
scenario() {
  local name=$1 systemd=$2 cmd=$3
  mkdir -p "$work/$name"/{etc-up,etc-work,var-up,var-work}
  : >"$work/$name/calls.log"
  CALLS="$work/$name/calls.log" PATH="$work/bin:$PATH" CONTROL="$work/control" ROOT="$work/root" \
    unshare -m --propagation private bash -c '
    set -euo pipefail
    w=$1; systemd=$2; cmd=$3
    mount -t overlay overlay -o lowerdir=/etc,upperdir=$w/etc-up,workdir=$w/etc-work /etc
    mount -t overlay overlay -o lowerdir=/var,upperdir=$w/var-up,workdir=$w/var-work /var
    mount -t tmpfs tmpfs /run
    if [ "$systemd" = 1 ]; then mkdir -p /run/systemd/system; fi
    eval "$cmd"
  ' scenario "$work/$name" "$systemd" "$cmd" >"$work/$name/out.log" 2>&1 ||
    fail "$name: $(cat "$work/$name/out.log")"
}
calls() { cat "$work/$1/calls.log"; }

scenario install 1 '
  mkdir -p /etc/kesti && echo old > /etc/kesti/agent.sha256 && echo s > /etc/kesti/agent.sha256.sig
  sh $CONTROL/postinst configure
  test ! -e /etc/kesti/agent.sha256 && test ! -e /etc/kesti/agent.sha256.sig'
grep -qx 'deb-systemd-helper enable KestiAgent.service' <<<"$(calls install)" || fail "install: $(calls install)"
grep -qx 'deb-systemd-invoke start KestiAgent.service' <<<"$(calls install)" || fail "install: $(calls install)"

WAS_ENABLED=0 scenario upgrade-disabled 1 'sh $CONTROL/postinst configure 0.1.0'
if grep -q ' enable ' <<<"$(calls upgrade-disabled)"; then fail "a disabled unit was enabled again"; fi
grep -qx 'deb-systemd-helper update-state KestiAgent.service' <<<"$(calls upgrade-disabled)" ||
  fail "upgrade: $(calls upgrade-disabled)"
grep -qx 'deb-systemd-invoke restart KestiAgent.service' <<<"$(calls upgrade-disabled)" ||
  fail "upgrade: $(calls upgrade-disabled)"

START_FAILS=1 scenario start-fails 1 'sh $CONTROL/postinst configure'
grep -q 'did not start' "$work/start-fails/out.log" || fail "a failed start is not said"

scenario image 0 'sh $CONTROL/postinst configure'
grep -qx 'deb-systemd-helper enable KestiAgent.service' <<<"$(calls image)" || fail "image: $(calls image)"
if grep -q 'deb-systemd-invoke' <<<"$(calls image)"; then fail "started without systemd"; fi

scenario remove 1 'sh $CONTROL/prerm remove && sh $CONTROL/postrm remove'
grep -qx 'deb-systemd-invoke stop KestiAgent.service' <<<"$(calls remove)" || fail "remove: $(calls remove)"
grep -qx 'deb-systemd-helper mask KestiAgent.service' <<<"$(calls remove)" || fail "remove: $(calls remove)"

scenario purge 1 '
  mkdir -p /etc/kesti /var/lib/kesti/buffer /var/log/kesti /var/kesti/quarantine
  for f in agent.key agent-sequence agent-id profile.json agent.sha256 fim-baseline.json \
    handled-commands agent-heartbeat agent-status.json; do echo x > /etc/kesti/$f; done
  echo e > /var/lib/kesti/buffer/events.jsonl && echo l > /var/log/kesti/kesti-agent.log
  echo q > /var/kesti/quarantine/evil.bin
  sh $CONTROL/postrm purge
  test ! -e /etc/kesti && test ! -e /var/lib/kesti && test ! -e /var/log/kesti
  test -e /var/kesti/quarantine/evil.bin'
grep -qx 'deb-systemd-helper purge KestiAgent.service' <<<"$(calls purge)" || fail "purge: $(calls purge)"
grep -q 'kept the quarantined files in /var/kesti/quarantine' "$work/purge/out.log" ||
  fail "purge does not say what it kept: $(cat "$work/purge/out.log")"
# The packaged agent itself, with the shipped configuration, in a network namespace of its own:
# it runs with no back end, writes its events under /var/lib/kesti/events, and none of the
# collectors that contact outside servers runs. The log file's every line starts with its time.
scenario shipped 1 '
  agent=$ROOT/usr/bin/kesti-agent
  mkdir -p /etc/kesti && cp $ROOT/etc/kesti/agent.yaml /etc/kesti/agent.yaml
  $agent -check-config /etc/kesti/agent.yaml >/run/check.out
  unshare -n $agent --config /etc/kesti/agent.yaml </dev/null >/run/agent.out 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    if ls /var/lib/kesti/events/*.jsonl >/dev/null 2>&1 && $agent -status >/run/status.out 2>&1
    then break; fi
    sleep 0.1
  done
  cat /run/status.out
  kill -TERM $pid && wait $pid
  grep -q "^publisher: mode file" /run/status.out
  grep -q "^response engine: disabled" /run/status.out
  for outside in browser connectivity websecurity ntpmonitor; do
    if grep -q "^$outside " /run/status.out; then echo "$outside runs"; exit 1; fi
  done
  grep -q "\"sequence_number\"" /var/lib/kesti/events/*.jsonl
  log=/var/log/kesti/kesti-agent.log
  test -s $log || log=/run/agent.out
  if grep -v "^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9:.]*Z " $log | grep -q .
  then echo "lines of $log without a time stamp:"; grep -v "^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9:.]*Z " $log | head -3; exit 1; fi'

# A short configuration keeps the built-in values of what it leaves out, and says so; a fatal
# configuration error ends the agent with status 78 (which the unit does not restart).
scenario short 1 '
  agent=$ROOT/usr/bin/kesti-agent
  printf "kafka:\n  brokers: [\"127.0.0.1:9\"]\n" >/run/short.yaml
  $agent -check-config /run/short.yaml >/run/short.out
  grep -q "\[config\] buffer: not in the file, built-in values throughout" /run/short.out
  grep -q "\"topic\": \"cyber.raw\"" /run/short.out
  printf "publisher:\n  mode: File\n" >/run/bad.yaml
  if $agent -check-config /run/bad.yaml >/run/bad-check.out; then exit 1; fi
  set +e
  unshare -n $agent --config /run/bad.yaml </dev/null >/run/bad.out 2>&1
  status=$?
  set -e
  grep -qs "load config: config: publisher.mode" /run/bad.out /var/log/kesti/kesti-agent.log
  test "$status" = 78'

echo "package_test: OK ($(basename "$deb"))"
