#!/usr/bin/env bash
# Runs a command as a default container runs it: without CAP_SYS_ADMIN, and
# with namespaces refused as the usual seccomp profile refuses them (unshare
# and setns fail with EPERM, so does clone with any CLONE_NEW* flag, and
# clone3 with ENOSYS, so that libc falls back to clone). knxd then runs on the
# host's loopback; CI runs the knxd tests so once more to keep that path
# working. Needs python3-seccomp, and as root capsh (libcap2-bin).
# Usage: scripts/container.sh COMMAND [ARG...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

filter='
import errno, os, sys
import seccomp
f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
f.add_rule(seccomp.ERRNO(errno.EPERM), "unshare")
f.add_rule(seccomp.ERRNO(errno.EPERM), "setns")
f.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")
# CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER,
# CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWTIME
for bit in (0x00020000, 0x02000000, 0x04000000, 0x08000000, 0x10000000, 0x20000000, 0x40000000, 0x00000080):
    f.add_rule(seccomp.ERRNO(errno.EPERM), "clone", seccomp.Arg(0, seccomp.MASKED_EQ, bit, bit))
f.load()
os.execvp(sys.argv[1], sys.argv[1:])
'
# Debian's interpreter: the module is a Debian package, not on another python's path.
if [ "$(id -u)" -eq 0 ]; then
  # shellcheck disable=SC2016 # the inner shell expands them
  exec capsh --drop=cap_sys_admin -- -c 'exec /usr/bin/python3 -c "$0" "$@"' "$filter" "$@"
fi
exec /usr/bin/python3 -c "$filter" "$@"
