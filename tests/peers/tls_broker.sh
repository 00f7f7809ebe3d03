#!/usr/bin/env bash
# tls_broker.sh DIR MOCK_BROKER_BIN TOPIC: the Kafka-protocol test broker behind TLS.
# The broker runs in a network namespace of its own; each of its ports is bridged to a Unix
# socket in DIR and served on the host, at the same port number on 127.0.0.1, by a TLS
# terminator. Writes ca.pem (the test CA), srv.pem/srv.key (the broker's certificate, for
# 127.0.0.1) and, once all listens, prints the bootstrap address. Runs until killed.
set -euo pipefail
dir=$1 mock=$2 topic=$3
cd "$dir"
# Whatever this script started ends with it.
trap 'trap - TERM EXIT; kill 0 2>/dev/null' TERM EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj /CN=kesti-test-ca >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 \
  -extfile san.ext >/dev/null 2>&1

unshare -n bash -c '
  ip link set lo up
  "$1" "$2" > "$3/bootstrap" &
  for _ in $(seq 100); do [ -s "$3/bootstrap" ] && break; sleep 0.05; done
  port=$(sed "s/.*://" "$3/bootstrap")
  exec socat UNIX-LISTEN:"$3/broker.sock",fork TCP:127.0.0.1:"$port"
' tls-broker "$mock" "$topic" "$dir" &
for _ in $(seq 100); do [ -S broker.sock ] && break; sleep 0.05; done
port=$(sed "s/.*://" bootstrap)
socat OPENSSL-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork,cert=srv.pem,key=srv.key,verify=0 \
  UNIX-CONNECT:"$dir/broker.sock" 2>/dev/null &
for _ in $(seq 100); do ss -ltn | grep -q "127.0.0.1:$port " && break; sleep 0.05; done
echo "127.0.0.1:$port"
wait
