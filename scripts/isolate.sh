# Sourced from the top directory by the scripts of scripts/ that start knxd,
# before they start it. knxd's server joins a multicast group whatever
# interface it is given, and the kernel reports that membership on the default
# route, off loopback. So the script runs again, from the top, in a network
# namespace of its own: loopback alone, with a documentation address and the
# default route on it, which knxd needs to find an address of its own.
# Nothing sent there leaves the machine.
# A script that can do without knxd sets isolation_optional=1 first: it then
# ends with status 0 where no namespace can be made, as the tests skip.
if [ -z "${VARNEL_ISOLATED:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
    echo "$0: knxd needs a private network namespace, which needs root and unshare" >&2
    [ "${isolation_optional:-0}" = 1 ] && { echo "$0: skipped" >&2; exit 0; }
    exit 1
  fi
  exec unshare --net env VARNEL_ISOLATED=1 bash -c '
    ip link set lo up &&
    ip addr add 198.51.100.1/32 dev lo &&
    ip route add default dev lo &&
    exec bash "$@"' isolate "$PWD/scripts/$(basename "$0")" "$@"
fi
