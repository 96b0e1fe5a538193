# Steps that say what they do, for scripts/test.sh and scripts/demo.sh
# (sourced, from the top of the tree). A step's output goes to its log; the
# terminal gets one line when it starts, one when it ends (with its time), a
# heartbeat while it runs long, and the tail of its log when it fails.
#
#   step LABEL LOG COMMAND...   runs COMMAND; its status, and $step_seconds

heartbeat=${XLL_HEARTBEAT:-30} # seconds between "still running" lines
step_pid=
step_seconds=0

# 75s -> 1m15s
duration() {
  local s=$1
  if ((s >= 60)); then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

note() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*"; }

# The last line of a log, short: what the step is doing now.
doing() { tail -n 1 "$1" 2>/dev/null | tr -d '\r' | cut -c1-110; }

# A step runs in a process group of its own, so that an interrupt stops
# everything it started (compilers, tests, Wine).
stop_step() {
  [ -n "$step_pid" ] && kill -- "-$step_pid" 2>/dev/null
  exit 130
}
trap stop_step INT TERM

step() {
  local label=$1 log=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  local start=$SECONDS
  note "$label ..."
  setsid "$@" >"$log" 2>&1 </dev/null &
  step_pid=$!
  local next=$((SECONDS + heartbeat))
  while kill -0 "$step_pid" 2>/dev/null; do
    sleep 1
    if ((SECONDS >= next)); then
      note "  $label: still running after $(duration $((SECONDS - start))): $(doing "$log")"
      next=$((SECONDS + heartbeat))
    fi
  done
  local rc=0
  wait "$step_pid" || rc=$?
  step_pid=
  step_seconds=$((SECONDS - start))
  if ((rc == 0)); then
    note "$label: ok ($(duration "$step_seconds"))"
  else
    note "$label: FAILED (exit $rc, after $(duration "$step_seconds")); log: $log, last lines:"
    tail -n 40 "$log" | sed 's/^/    /'
  fi
  return $rc
}
