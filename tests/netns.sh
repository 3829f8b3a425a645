#!/bin/sh
# Runs a command in a network namespace of its own: loopback plus a veth
# pair that gives it a default route, so that nothing it sends can leave the
# namespace while the tailnet node still sees a network it can use.
set -e
if [ "$1" != "--inside" ]; then
  exec unshare --net "$0" --inside "$@"
fi
shift
ip link set lo up
ip link add vt0 type veth peer name vt1
ip addr add 10.201.0.1/24 dev vt0
ip link set vt0 up
ip link set vt1 up
ip route add default via 10.201.0.2 dev vt0 onlink
exec "$@"
