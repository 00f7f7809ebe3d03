#!/usr/bin/env bash
# package_test.sh DEB: the Debian package as an administrator meets it. Its contents (stripped
# executable, unit with UMask, log rotation, man page, copyright, changelog), lintian without an
# error, and its maintainer scripts run against recording deb-systemd-helper, deb-systemd-invoke
# and systemctl for an installation, an upgrade with the unit disabled, a start that fails, an
# image without a running systemd, a removal and a purge. The scripts run in a private mount
# namespace where /etc and /var are overlays and /run a tmpfs: nothing reaches the machine.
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
  CALLS="$work/$name/calls.log" PATH="$work/bin:$PATH" CONTROL="$work/control" \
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
echo "package_test: OK ($(basename "$deb"))"
