#!/usr/bin/env bash
# Checks an `strace -f` trace for any address off loopback: prints each
# connect, sendto, sendmsg or bind that names one, with the test that made it
# (from execve's --gtest_filter when the trace has %process; -s 256 keeps the
# names whole), and fails if there is any. Allowed: 127.0.0.0/8, binds to
# 0.0.0.0, AF_UNIX, AF_NETLINK, connect to AF_UNSPEC, which only drops a peer,
# and a packet socket bound to lo (a capture there). A multicast join on any
# interface but loopback fails too: the kernel itself then sends membership
# reports out of that interface. The one exception is knxd's server
# (/usr/bin/knxd) joining 224.0.23.12, as it does where no namespace can be
# made: the report is what every KNXnet/IP device on a LAN sends, and nothing
# goes to the group. A process that entered a network namespace of its own
# (unshare(CLONE_NEWNET)), and whatever it starts afterwards, is not checked:
# nothing there reaches the machine's interfaces.
#   strace -f -s 256 -e trace=%network,%process,unshare -o trace.txt ctest --test-dir build --no-tests=error
#   scripts/network-audit.sh trace.txt
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 TRACE" >&2; exit 2; }

awk '
function owner(p) {
    while (!(p in test) && (p in parent)) p = parent[p]
    return (p in test) ? test[p] : "unknown test"
}
function program(p) {
    while (!(p in runs) && (p in parent)) p = parent[p]
    return (p in runs) ? runs[p] : ""
}
function isolated(p) {
    while (!(p in private) && (p in parent)) p = parent[p]
    return p in private
}
{ pid = $1 }
/ execve\(/ && match($0, /--gtest_filter=[^"]*/) { test[pid] = substr($0, RSTART + 15, RLENGTH - 15) }
/ execve\("/ { path = $0; sub(/^[0-9]+ +execve\("/, "", path); sub(/".*/, "", path); exec_path[pid] = path }
/ execve\(.*\) *= 0$|<\.\.\. execve resumed>.*= 0$/ && (pid in exec_path) { runs[pid] = exec_path[pid] }
/ (clone3?|v?fork)\(|<\.\.\. (clone3?|v?fork) resumed>/ && match($0, /\) *= [0-9]+$/) {
    child = substr($0, RSTART); sub(/.*= /, "", child); parent[child] = pid
}
/ unshare\([^)]*CLONE_NEWNET[^)]*\) *= 0$/ { private[pid] = 1 }
/ unshare\([^)]*CLONE_NEWNET.*<unfinished/ { entering[pid] = 1 }
/<\.\.\. unshare resumed>.*= 0$/ && (pid in entering) { private[pid] = 1 }
isolated(pid) { next }
match($0, /^[0-9]+ +(connect|sendto|sendmsg|sendmmsg|bind)\(/) {
    call = $2; sub(/\(.*/, "", call)
    rest = $0; bad = 0
    while (match(rest, /sa_family=AF_[A-Z0-9]+/)) {
        family = substr(rest, RSTART + 10, RLENGTH - 10)
        rest = substr(rest, RSTART + RLENGTH)
        if (family == "AF_UNIX" || family == "AF_NETLINK" || (family == "AF_UNSPEC" && call == "connect"))
            continue
        if (family == "AF_PACKET" && call == "bind" && match(rest, /^[^}]*sll_ifindex=if_nametoindex\("lo"\)/))
            continue
        if (family == "AF_INET" && match(rest, /^[^}]*inet_addr\("[0-9.]+"\)/)) {
            address = substr(rest, 1, RLENGTH - 2); sub(/.*"/, "", address)
            if (address ~ /^127\./ || (address == "0.0.0.0" && call == "bind"))
                continue
        }
        bad = 1
    }
    if (bad) { print owner(pid) ": " $0; found = 1 }
}
/ setsockopt\(.*IP_ADD_MEMBERSHIP/ && !/imr_interface=inet_addr\("127\./ &&
    !(program(pid) == "/usr/bin/knxd" && /imr_multiaddr=inet_addr\("224\.0\.23\.12"\)/) {
    print owner(pid) ": " $0; found = 1
}
END { exit found }
' "$1"
