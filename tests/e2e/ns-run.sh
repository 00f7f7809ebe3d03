#!/usr/bin/env bash
# ns-run.sh [-n] DIR CMD [ARG...]: runs CMD in a private mount namespace where /etc/kesti and
# /var/log/kesti are empty directories under DIR and HOME is DIR/home, so that nothing the agent
# writes reaches the machine's own directories. /etc, /var/log and /var/lib (the built-in buffer's
# place) are overlaid (writes land in DIR) because the kesti directories may not exist on the
# host. /tmp is overlaid too, on a tmpfs; DIR's parent - the test's own directory - is mounted
# back in so that what the agent writes there reaches the test. With -n, in a network namespace of
# its own too, with only loopback (up): nothing it sends can leave the machine.
set -euo pipefail
net=()
if [ "${1:-}" = "-n" ]; then
  net=(-n)
  shift
fi
root=$1
shift
mkdir -p "$root"/{etc-up,etc-work,log-up,log-work,lib-up,lib-work,etc-kesti,log-kesti,home}
exec unshare -m "${net[@]}" --propagation private bash -c '
  set -euo pipefail
  own_net=$1; root=$2; shift 2
  if [ "$own_net" = 1 ]; then ip link set lo up; fi
  mount -t overlay overlay -o lowerdir=/etc,upperdir="$root/etc-up",workdir="$root/etc-work" /etc
  mount -t overlay overlay -o lowerdir=/var/log,upperdir="$root/log-up",workdir="$root/log-work" /var/log
  mount -t overlay overlay -o lowerdir=/var/lib,upperdir="$root/lib-up",workdir="$root/lib-work" /var/lib
  testdir=$(dirname "$root")
  mkdir -p /etc/kesti-test-stage /etc/kesti-tmp-layer
  mount --bind "$testdir" /etc/kesti-test-stage
  mount -t tmpfs tmpfs /etc/kesti-tmp-layer
  mkdir /etc/kesti-tmp-layer/up /etc/kesti-tmp-layer/work
  mount -t overlay overlay \
    -o lowerdir=/tmp,upperdir=/etc/kesti-tmp-layer/up,workdir=/etc/kesti-tmp-layer/work /tmp
  mount --move /etc/kesti-test-stage "$testdir"
  mkdir -p /etc/kesti /var/log/kesti
  mount --bind "$root/etc-kesti" /etc/kesti
  mount --bind "$root/log-kesti" /var/log/kesti
  export HOME="$root/home"
  exec "$@"
' ns-run "${#net[@]}" "$root" "$@"
