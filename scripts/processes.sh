# Sourced by the scripts that start processes of their own, to end them by
# their process ids only (never by name: other runs may share the machine).

# stop_pids PID...: asks each process to end (SIGTERM), gives them 5 s in all,
# kills those still running (SIGKILL) and reaps every one. A pid that has
# ended already is passed over.
stop_pids() {
  local pid deadline=$((SECONDS + 5))
  for pid in "$@"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
