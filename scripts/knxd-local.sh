# Sourced by the scripts that start a private knxd on loopback (after
# scripts/isolate.sh and once their scratch directory $work exists): free
# ports, bounded waits, and the knxd itself.

# The ports handed out in this run, kept in a file so that calls in separate
# $(free_udp_port) subshells see each other's.
taken_ports=${work:?knxd-local.sh needs the scratch directory \$work}/taken-udp-ports

# A UDP port that nothing is bound to, and not handed out before in this run.
free_udp_port() {
  local port hex
  while :; do
    port=$((20000 + RANDOM % 40000))
    hex=$(printf ':%04X ' "$port")
    grep -qsx "$port" "$taken_ports" && continue
    if ! grep -q "$hex" /proc/net/udp; then
      echo "$port" >>"$taken_ports"
      echo "$port"
      return
    fi
  done
}

# Waits up to $2 seconds for the command $1 to succeed.
wait_until() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "$(basename "$0" .sh): timed out waiting for: $1" >&2
      return 1
    fi
    sleep 0.1
  done
}

# Starts knxd with a dummy bus on a free port, its unix socket and output in
# directory $1; sets port and socket, adds its pid to pids, and waits until it
# serves both. Fails, with what knxd printed, when it does not come up.
start_knxd() {
  port=$(free_udp_port)
  socket=$1/knxd.sock
  knxd -e 0.0.1 -E 0.0.2:8 -u "$socket" -I lo -T -S224.0.23.12:"$port" -b dummy: </dev/null >"$1/knxd.out" 2>&1 &
  pids+=($!)
  wait_until "[ -S '$socket' ] && grep -q '$(printf ':%04X ' "$port")' /proc/net/udp" 10 ||
    { cat "$1/knxd.out" >&2; return 1; }
}
