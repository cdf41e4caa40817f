# Sourced from the top directory by the scripts of scripts/ that start knxd,
# before they start it. knxd's server joins a multicast group whatever
# interface it is given, and the kernel reports that membership on the default
# route, off loopback. So the script runs again, from the top, in a network
# namespace of its own: loopback alone, with a documentation address and the
# default route on it, which knxd needs to find an address of its own.
# Nothing sent there leaves the machine. Without CAP_SYS_ADMIN a user
# namespace holds it, where the kernel grants one. Where no namespace can be
# made (a default container refuses them), the script goes on on the host's
# loopback after one notice: that membership report is then the one thing
# that leaves loopback, a harmless one that every KNXnet/IP device sends.
if [ -z "${VARNEL_ISOLATED:-}" ]; then
  for namespaces in "--net" "--user --map-root-user --net"; do
    # shellcheck disable=SC2086 # the options are words
    if refusal=$(unshare $namespaces true 2>&1); then
      # shellcheck disable=SC2086
      exec unshare $namespaces env VARNEL_ISOLATED=1 bash -c '
        ip link set lo up &&
        ip addr add 198.51.100.1/32 dev lo &&
        ip route add default dev lo &&
        exec bash "$@"' isolate "$PWD/scripts/$(basename "$0")" "$@"
    fi
  done
  echo "$0: knxd runs on the host's loopback, as no loopback-only network namespace can be made here" \
    "(${refusal//$'\n'/; }); only its multicast membership report leaves loopback" >&2
fi
