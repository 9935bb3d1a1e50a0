#!/usr/bin/env bash
# scripts/run as a user runs it from a terminal, with the programs of the
# build directory VYR_RUN_BUILD: the demo mounts ./mnt, an option that takes an
# optional value (--read-only) reaches the client, a dead mount left at ./mnt
# by a killed client is detached by the next run, Ctrl-C (SIGINT to the
# demo's process group) unmounts, stops the cluster and ends with 0, and a
# Ctrl-C while the client starts to mount stops the demo without a mount.
# Exits 77 where FUSE cannot be mounted.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
: "${VYR_RUN_BUILD:?the build directory}"
if ! [[ -r /dev/fuse && -w /dev/fuse ]]; then
  echo "skipped: /dev/fuse cannot be opened"
  exit 77
fi
if ((EUID != 0)) && ! command -v fusermount3 >/dev/null; then
  echo "skipped: fusermount3 is not there to mount as a user"
  exit 77
fi

work="$(mktemp -d)"
mnt="$work/mnt"
demo=""
# Every background job in a process group of its own, as a terminal starts
# a command (and without SIGINT ignored, as in a script without job control).
set -m
# A demo still running after a failure is asked to stop first, so that it
# stops the cluster that it started in a session of its own.
cleanup() {
  if [[ -n "$demo" ]]; then
    kill -TERM -- "-$demo" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$demo" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$demo" 2>/dev/null || true
  fi
  if findmnt --mountpoint "$mnt" >/dev/null; then fusermount3 -u -z "$mnt" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for output in "$work"/*.out; do
    echo "--- $output"
    cat "$output"
  done
  exit 1
}

# Starts scripts/run in $work with the given options, output to $1; returns
# once the seeded cluster is readable through ./mnt.
start() {
  local output="$1"
  shift
  (cd "$work" && exec "$root/scripts/run" "$@") >"$output" 2>&1 &
  demo=$!
  for _ in $(seq 600); do
    [[ -f "$mnt/welcome.txt" ]] && return 0
    kill -0 "$demo" 2>/dev/null || fail "scripts/run ended before mounting"
    sleep 0.1
  done
  fail "scripts/run did not mount within 60 s"
}

# The demo's child process named $1 (the client or the cluster).
child() {
  local stat pid name state parent rest
  for stat in /proc/[0-9]*/stat; do
    read -r pid name state parent rest <"$stat" 2>/dev/null || continue
    if [[ "$parent" == "$demo" && "$name" == "($1)" ]]; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

start "$work/first.out" --read-only
grep -q '^Welcome to the Vyr minicluster' "$mnt/welcome.txt" || fail "welcome.txt: $(cat "$mnt/welcome.txt")"
flags="$(awk '$1 == "registration-flags" { print $3 }' "$mnt/.-params")"
(((flags & 0x10) != 0)) || fail "--read-only did not reach the client: registration-flags $flags"
grep -q "is mounted at $mnt\$" "$work/first.out" || fail "the log does not name the mount point"

# A killed client leaves a dead mount; its script stops the cluster and ends.
client="$(child vyr-client)" || fail "no client"
kill -KILL "$client"
wait "$demo" && status=0 || status=$?
((status == 137)) || fail "scripts/run ended with $status after its client was killed"
findmnt --mountpoint "$mnt" >/dev/null || fail "no dead mount left behind"
if stat "$mnt" >/dev/null 2>&1; then fail "the mount left behind is alive"; fi

start "$work/second.out"
grep -q "^demo: detaching the dead mount at $mnt" "$work/second.out" || fail "the dead mount was not named"
cluster="$(child vyr-minicluster)" || fail "no cluster"
client="$(child vyr-client)" || fail "no client"

kill -INT -- "-$demo"
wait "$demo" && status=0 || status=$?
((status == 0)) || fail "scripts/run ended with $status on Ctrl-C"
grep -q 'Storage tear-down complete\.' "$work/second.out" || fail "the client did not tear down"
if findmnt --mountpoint "$mnt" >/dev/null; then fail "still mounted after Ctrl-C"; fi
for process in "$cluster" "$client"; do
  if kill -0 "$process" 2>/dev/null; then fail "process $process of the demo is still there"; fi
done
demo=""

# Ctrl-C as the client starts, before it handles signals itself: the demo
# stops instead of mounting (it once went on and stayed mounted).
(cd "$work" && exec "$root/scripts/run") >"$work/third.out" 2>&1 &
demo=$!
for _ in $(seq 600); do
  grep -q '^demo: cluster on .*; mounting it at' "$work/third.out" && break
  kill -0 "$demo" 2>/dev/null || fail "scripts/run ended before mounting"
  sleep 0.01
done
kill -INT -- "-$demo"
ended=no
for _ in $(seq 300); do
  if ! kill -0 "$demo" 2>/dev/null; then
    ended=yes
    break
  fi
  sleep 0.1
done
[[ "$ended" == yes ]] || fail "scripts/run went on after Ctrl-C while it mounted"
wait "$demo" || true
if findmnt --mountpoint "$mnt" >/dev/null; then fail "still mounted after Ctrl-C while mounting"; fi
demo=""
echo "scripts/run: demo, --read-only, dead mount and Ctrl-C (also while mounting) as expected"
