# Sourced from the top directory by the scripts of scripts/ that start knxd,
# before they start it. knxd's server joins a multicast group whatever
# interface it is given, and the kernel reports that membership on the default
# route, off loopback. So the script runs again, from the top, in a network
# namespace of its own: loopback alone, with a documentation address and the
# default route on it, which knxd needs to find an address of its own.
# Nothing sent there leaves the machine.
if [ -z "${VARNEL_ISOLATED:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "$0: knxd needs a private network namespace, which needs root" >&2
    exit 1
  fi
  exec unshare --net env VARNEL_ISOLATED=1 bash -c '
    ip link set lo up &&
    ip addr add 198.51.100.1/32 dev lo &&
    ip route add default dev lo &&
    exec bash "$@"' isolate "$PWD/scripts/$(basename "$0")" "$@"
fi
