#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A Dask cluster of separate machines made of network namespaces on this one: a scheduler
# (`dask scheduler`), N workers (`dask worker`, one thread each, under a nanny) and the
# client, each in a namespace of its own with one address in 10.77.0.0/24 on a bridge that
# lives in a further namespace. The machine's own namespace neither has these addresses nor
# a route to them, which the script checks before the client runs. The client
# (netns_cluster_client.py) computes a forest lookup and a coefsolve on dask arrays and
# compares their bits with the same calls in memory. Run by hand, as root; it is no test.
#
#   netns_cluster.sh [--workers N] [--python PYTHON]
#
# N: 1 to 9 (default 3). PYTHON: a python that has sparsetoolbox and distributed (default
# build-python12/venv/bin/python, the venv of scripts/test-python.sh 12). Exits 77 after a
# line "SKIPPED: ..." when not root or when ip netns is not available, 1 when a result
# differs by a bit or the cluster fails. Every namespace it made is removed and every
# process it started is ended, by pid, also on failure and Ctrl-C.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
usage() {
  echo "netns_cluster.sh: $1" >&2
  echo "usage: netns_cluster.sh [--workers N] [--python PYTHON]   (N: 1 to 9; default 3)" >&2
  exit 2
}
workers=3
python=$root/build-python12/venv/bin/python
while [ $# -gt 0 ]; do
  case $1 in
    --workers) [ $# -ge 2 ] || usage "--workers takes a number"; workers=$2; shift 2 ;;
    --python) [ $# -ge 2 ] || usage "--python takes a path"; python=$2; shift 2 ;;
    -h | --help) sed -n '3,17s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) usage "no option '$1'" ;;
  esac
done
case $workers in [1-9]) ;; *) usage "--workers must be 1 to 9, not '$workers'" ;; esac
skip() {
  echo "SKIPPED: $1"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "netns_cluster.sh makes network namespaces, which needs root"
if ! { command -v ip && ip netns list; } >/dev/null 2>&1; then
  skip "ip netns is not available (apt-get install iproute2)"
fi
"$python" -c 'import distributed, sklearn, sparsetoolbox' 2>/dev/null ||
  usage "$python cannot import sparsetoolbox, distributed and sklearn (make it with \
scripts/test-python.sh 12)"

# Names with this shell's pid, so that two runs at once keep apart.
prefix=stbcluster-$$
hub=$prefix-hub
scheduler=10.77.0.1:8786
made=()
started=()
work=$(mktemp -d)

# The processes inside the namespaces made here, one pid a line.
inside() {
  local ns
  for ns in "${made[@]}"; do ip netns pids "$ns"; done 2>/dev/null
}

# PID...: sends SIGTERM to those still in a namespace of this run and waits (at most 10 s)
# for them to end.
stop() {
  local pid i running
  for pid in "$@"; do
    [[ "$(ip netns identify "$pid" 2>/dev/null)" == "$prefix"-* ]] && kill -TERM "$pid"
  done
  for ((i = 0; i < 100; i++)); do
    running=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && running=1; done
    [ "$running" = 0 ] && return
    sleep 0.1
  done
}

# Ends the processes started here, the scheduler last (the workers, told to close while
# it is gone, wait seconds for it), then whatever they started that is still inside the
# namespaces, by pid, then removes the namespaces.
cleanup() {
  local status=$? pid ns log i
  set +e
  trap - EXIT INT TERM
  [ ${#started[@]} -gt 1 ] && stop "${started[@]:1}"
  [ ${#started[@]} -gt 0 ] && stop "${started[0]}"
  for pid in $(inside); do
    echo "cleanup: process $pid did not end on SIGTERM in 10 s; SIGKILL" >&2
    kill -KILL "$pid"
  done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null; done
  for ((i = 0; i < 50; i++)); do
    [ -z "$(inside)" ] && break
    sleep 0.1
  done
  local processes_left
  processes_left=$(inside | wc -l)
  for ns in "${made[@]}"; do ip netns del "$ns"; done
  if [ "$status" != 0 ]; then
    for log in "$work"/*.log; do
      [ -e "$log" ] && { echo "--- last lines of $(basename "$log")"; tail -n 20 "$log"; }
    done
  fi
  rm -rf "$work"
  echo "cleanup: stopped the ${#started[@]} processes started here (and their children)," \
    "removed ${#made[@]} namespaces; left: $processes_left processes," \
    "$(ip netns list | grep -c "^$prefix-") namespaces"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# NAME ADDRESS: a machine, a namespace with loopback up and ADDRESS on an interface eth0
# whose other end is on the hub's bridge. It gets no default route: it reaches the
# cluster's subnet and nothing else.
machine() {
  local ns=$prefix-$1
  ip netns add "$ns"
  made+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$hub" link add "to-$1" type veth peer name eth0 netns "$ns"
  ip -n "$hub" link set "to-$1" master br0 up
  ip -n "$ns" addr add "$2/24" dev eth0
  ip -n "$ns" link set eth0 up
}

# LOG PATTERN PID: waits (at most 60 s) for a line of LOG, from the process PID.
wait_for() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q "$2" "$1" && return 0
    if ! kill -0 "$3" 2>/dev/null; then
      echo "netns_cluster.sh: $(basename "$1" .log) ended" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "netns_cluster.sh: no '$2' from $(basename "$1" .log) in 60 s" >&2
  return 1
}

ip netns add "$hub" 2>"$work/netns.err" || skip "ip netns add failed: $(cat "$work/netns.err")"
made+=("$hub")
ip -n "$hub" link set lo up
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
machine scheduler 10.77.0.1
for ((i = 1; i <= workers; i++)); do machine "worker$i" "10.77.0.1$i"; done
machine client 10.77.0.100
echo "namespaces: ${made[*]}"
echo "bridge br0 in $hub; scheduler 10.77.0.1, workers 10.77.0.11..1$workers, client 10.77.0.100"

# --host is the address each server both listens on and advertises (see docs/python.md).
ip netns exec "$prefix-scheduler" "$python" -m distributed.cli.dask_scheduler \
  --host 10.77.0.1 --port 8786 --no-dashboard >"$work/scheduler.log" 2>&1 &
started+=($!)
wait_for "$work/scheduler.log" "Scheduler at:" "${started[-1]}"
for ((i = 1; i <= workers; i++)); do
  ip netns exec "$prefix-worker$i" "$python" -m distributed.cli.dask_worker \
    "tcp://$scheduler" --host "10.77.0.1$i" --nthreads 1 --no-dashboard --name "worker$i" \
    --local-directory "$work/worker$i" --death-timeout 60 >"$work/worker$i.log" 2>&1 &
  started+=($!)
done
for ((i = 1; i <= workers; i++)); do
  wait_for "$work/worker$i.log" "Registered to:" "${started[i]}"
done
echo "advertised addresses:"
grep -ho "Scheduler at: .*\|Start Nanny at: .*\|Start worker at: .*" "$work"/*.log |
  sed 's/^/  /'

# The servers' endpoints, from their logs.
mapfile -t endpoints < <(grep -ho "\(Scheduler\|Start worker\) at: *tcp://[0-9.:]*" \
  "$work"/*.log | sed 's|.*tcp://||')
# SO_DONTROUTE: a connect to an address that is neither this namespace's own nor on one of
# its links fails at once ("Network is unreachable") instead of leaving the machine
# through a gateway.
cat >"$work/reach.py" <<'EOF'
import os, socket, sys
where, expect = sys.argv[1], sys.argv[2]
wrong = 0
for endpoint in sys.argv[3:]:
    host, port = endpoint.rsplit(":", 1)
    with socket.socket() as s:
        try:
            s.bind((host, 0))
            owned, bound = "an address here", True
        except OSError as e:
            owned, bound = f"no address here ({os.strerror(e.errno)})", False
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_DONTROUTE, 1)
        s.settimeout(5)
        try:
            s.connect((host, int(port)))
            reached, connected = "connected", True
        except OSError as e:
            reached, connected = f"fails: {os.strerror(e.errno) if e.errno else e}", False
    # Only the root namespace must have neither the address nor a way to it.
    wrong += connected != (expect == "connects") or (expect == "fails" and bound)
    print(f"  from {where}: {host} is {owned}; connect to {endpoint} {reached}")
sys.exit(1 if wrong else 0)
EOF
echo "reachability:"
"$python" "$work/reach.py" "the root namespace" fails "${endpoints[@]}"
ip netns exec "$prefix-client" "$python" "$work/reach.py" "the client's namespace" connects \
  "${endpoints[@]}"
echo

ip netns exec "$prefix-client" "$python" "$here/netns_cluster_client.py" "tcp://$scheduler" \
  --workers "$workers" --root-netns "$(readlink /proc/$$/ns/net)" &
started+=($!)
wait "${started[-1]}"
echo
echo "lines with 'error' or 'traceback' in the scheduler's and workers' logs:" \
  "$(cat "$work"/*.log | grep -c -i 'error\|traceback' || true)"
