#!/usr/bin/env bash
# scripts/sweep.sh and kro-compare's corpus mode on a small generated corpus (every pattern of
# kro-snapshot-gen and one broken snapshot): two local jobs, --resume, a sweep compared with
# itself and with a corpus where one snapshot changed, and the --hosts path through two host
# names whose remote shell is a stand-in that runs the command on this machine.
#
# KRO_TESTS, KRO_SNAPSHOT_GEN and KRO_COMPARE are the built programs (ctest sets them).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sweep=$here/../sweep.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

corpus=$scratch/corpus
mkdir -p "$corpus"
generate() {
  local name=$1
  shift
  "$KRO_SNAPSHOT_GEN" --tiles 64 --seed 3 "$@" --output "$corpus/$name.json" || fail "generate $name"
}
generate mixed --transfers 40 --phases 2
generate halo --pattern halo --grid 4x4
generate all-to-all --pattern all-to-all --group 5
generate broadcast --pattern broadcast --transfers 6 --group 8
generate gather --pattern gather --group 9
generate pair-friendly --pattern pair-friendly --transfers 12
printf '{"schema_version": 3, "tile_count": 0, "phases": []}' >"$corpus/broken.json"
good=(all-to-all broadcast gather halo mixed pair-friendly)

# --- usage errors: status 2, nothing run ---
for args in "--jobs 0 $corpus $scratch/x" "$corpus" "$scratch/missing $scratch/x" "$corpus $corpus" \
  "--bogus $corpus $scratch/x" "$corpus $scratch/x --baseline" "--baseline $KRO_TESTS $corpus $corpus"; do
  # shellcheck disable=SC2086 # the arguments are words
  "$sweep" $args >/dev/null 2>&1
  status=$?
  [[ $status == 2 ]] || fail "sweep.sh $args exits with $status, not 2"
done
[[ ! -e "$scratch/x" ]] || fail "a refused sweep created its OUTDIR"
# Asked for, the usage goes to standard output with status 0.
help=$("$sweep" --help 2>/dev/null)
status=$?
[[ $status == 0 && $help == "usage: scripts/sweep.sh "* && $help == *"--baseline OTHER_KRO_TESTS"* ]] ||
  fail "sweep.sh --help exits with $status and prints '$help'"
ls "$corpus"/*.status >/dev/null 2>&1 && fail "OUTDIR equal to the corpus wrote into the corpus"

# --- start-up checks: a program that cannot run and a --json of the caller's are refused once,
# status 2, with a message that names them, before OUTDIR is made or any job runs ---
: >"$scratch/not-executable"
mkdir -p "$scratch/folder"
printf '1/alpha\n1/beta\n' >"$scratch/hosts"
refusals=(
  # variable=value|sweep arguments after CORPUS OUTDIR|the message
  "KRO_SWEEP_SSH=$scratch/no-such-ssh -p 22|--hosts $scratch/hosts|cannot run KRO_SWEEP_SSH=$scratch/no-such-ssh: no such file"
  "KRO_TESTS=$scratch/no-such-program||cannot run KRO_TESTS=$scratch/no-such-program: no such file"
  "KRO_TESTS=$scratch/not-executable||cannot run KRO_TESTS=$scratch/not-executable: not executable"
  "KRO_TESTS=$scratch/folder||cannot run KRO_TESTS=$scratch/folder: a folder"
  "KRO_TESTS=kro-tests-on-no-path||cannot run KRO_TESTS=kro-tests-on-no-path: no such command on PATH"
  "KRO_COMPARE=$scratch/no-such-program|--resume|cannot run KRO_COMPARE=$scratch/no-such-program: no such file"
  "KRO_TESTS=$KRO_TESTS|--baseline $scratch/no-such-program|cannot run --baseline $scratch/no-such-program: no such file"
  "KRO_TESTS=$KRO_TESTS|--baseline $scratch/not-executable|cannot run --baseline $scratch/not-executable: not executable"
  "KRO_TESTS=$KRO_TESTS|--baseline old-kro-tests-on-no-path|cannot run --baseline old-kro-tests-on-no-path: no such command on PATH"
  "KRO_TESTS=$KRO_TESTS|-- --iterations 3 --json other.json|--json: the sweep writes --json itself, one OUTDIR/NAME.json per snapshot"
  "KRO_TESTS=$KRO_TESTS|-- --json=other.json|--json=other.json: the sweep writes --json itself, one OUTDIR/NAME.json per snapshot"
  "KRO_TESTS=$KRO_TESTS|-- --csv all.csv|--csv: every job would write the same file, each replacing the last; the figures are in OUTDIR/NAME.json"
  "KRO_TESTS=$KRO_TESTS|-- --timeline=t.json|--timeline: every job would write the same file, each replacing the last; the figures are in OUTDIR/NAME.json"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r assignment arguments message <<<"$row"
  # shellcheck disable=SC2086 # the arguments are words
  env "$assignment" "$sweep" "$corpus" "$scratch/refused" $arguments >"$scratch/refused.out" 2>"$scratch/refused.err"
  status=$?
  [[ $status == 2 ]] || fail "$assignment $arguments: exit status $status, not 2"
  if [[ $(grep -c . "$scratch/refused.err") != 1 ]] || ! grep -qxF "sweep.sh: $message" "$scratch/refused.err"; then
    fail "$assignment $arguments: not the one message '$message': $(cat "$scratch/refused.err")"
  fi
  [[ ! -s "$scratch/refused.out" && ! -e "$scratch/refused" ]] ||
    fail "$assignment $arguments: the refused sweep made OUTDIR or reported on jobs"
done
# A command name is looked up in PATH here, as the jobs would.
mkdir -p "$scratch/path" "$scratch/single"
ln -s "$KRO_TESTS" "$scratch/path/kro-tests"
cp "$corpus/halo.json" "$scratch/single/"
PATH="$scratch/path:$PATH" KRO_TESTS=kro-tests "$sweep" "$scratch/single" "$scratch/by-name" -- \
  --iterations 3 >/dev/null 2>"$scratch/by-name.err" ||
  fail "KRO_TESTS as a command on PATH: $(cat "$scratch/by-name.err")"
[[ -s "$scratch/by-name/halo.json" ]] || fail "KRO_TESTS as a command on PATH wrote no results"

# --- two local jobs: every results file, the broken one listed, exit status 1 ---
out=$scratch/base
"$sweep" --jobs 2 "$corpus" "$out" -- --iterations 3 >"$scratch/sweep.out" 2>"$scratch/sweep.err"
status=$?
[[ $status == 1 ]] || fail "a sweep with a broken snapshot exits with $status, not 1"
for name in "${good[@]}"; do
  [[ -s "$out/$name.json" ]] || fail "no results for $name"
  grep -q '^totalMs=' "$out/$name.stdout" || fail "$name.stdout has no totalMs line"
  [[ "$(<"$out/$name.status")" == 0 ]] || fail "$name.status is not 0"
done
[[ ! -e "$out/broken.json" ]] || fail "the broken snapshot has results"
expected_failure="FAILED broken.json: exit status 1: Error: invalid exchange-schedule snapshot"
grep -q "^$expected_failure" "$scratch/sweep.out" ||
  fail "the broken snapshot is not listed as failed: $(cat "$scratch/sweep.out")"
[[ $(grep -c '^FAILED' "$scratch/sweep.out") == 1 ]] || fail "more than one snapshot failed"
jobs_logged() { grep -c -v '^Seq' "$out/jobs.log"; }
[[ $(jobs_logged) == 7 ]] || fail "jobs.log does not list the 7 jobs"
# jobs.log is a job log as parallel writes it: its header line once, at the top.
parallel --will-cite --joblog "$scratch/reference.log" true ::: x
header=$(head -n 1 "$scratch/reference.log")
one_header() {
  [[ "$(head -n 1 "$1")" == "$header" && $(grep -c '^Seq' "$1") == 1 ]] ||
    fail "$2: $1 does not start with parallel's header line, or has it again: $(grep -n '^Seq' "$1")"
}
one_header "$out/jobs.log" "a first sweep"

# --- --resume: only what did not finish runs again ---
stamp() { stat -c '%i %Y.%y' "$out/$1.json"; }
before_halo=$(stamp halo)
rm "$out/gather.json"
"$sweep" --jobs 2 --resume "$corpus" "$out" -- --iterations 3 >"$scratch/resume.out" 2>&1
[[ $? == 1 ]] || fail "--resume with the broken snapshot still there does not exit with 1"
[[ -s "$out/gather.json" ]] || fail "--resume did not run the snapshot without results"
[[ "$(stamp halo)" == "$before_halo" ]] || fail "--resume ran a finished snapshot again"
# gather and broken ran again: two more job-log entries.
[[ $(jobs_logged) == 9 ]] || fail "--resume ran other than the two unfinished snapshots"
one_header "$out/jobs.log" "--resume"
# A log without the header (as older sweeps left it) gets it at the top, its lines kept.
mkdir -p "$scratch/old-log"
printf '1\t:\t1700000000.000\t     0.100\t0\t0\t0\t0\tearlier job\n' >"$scratch/old-log/jobs.log"
"$sweep" "$scratch/single" "$scratch/old-log" -- --iterations 3 >/dev/null 2>&1
one_header "$scratch/old-log/jobs.log" "an older log"
[[ "$(sed -n 2p "$scratch/old-log/jobs.log")" == *$'\tearlier job' && $(grep -c . "$scratch/old-log/jobs.log") == 3 ]] ||
  fail "the older log's line is not kept below the header, before the new job: $(cat "$scratch/old-log/jobs.log")"
# The options are the same ones whatever the locale: a non-ASCII word recorded under UTF-8 is
# matched by a resume under C. (No option kro-tests runs with takes free text the sweep allows,
# so the word is one kro-tests refuses: the record is what is compared.)
LC_ALL=C.UTF-8 "$sweep" "$scratch/single" "$scratch/locale" -- --iterations 3 --é >/dev/null 2>&1
LC_ALL=C "$sweep" --resume "$scratch/single" "$scratch/locale" -- --iterations 3 --é \
  >/dev/null 2>"$scratch/locale.err"
[[ -s "$scratch/locale/sweep.options" ]] && ! grep -q 'made with other options' "$scratch/locale.err" ||
  fail "a resume in another locale does not find the same options: $(cat "$scratch/locale.err")"

# --- --resume trusts only sound results: a cut or empty file, or other options, run again ---
head -c 300 "$out/halo.json" >"$scratch/cut" && mv "$scratch/cut" "$out/halo.json"
: >"$out/mixed.json"
before_gather=$(stamp gather)
"$sweep" --jobs 2 --resume "$corpus" "$out" -- --iterations 3 >"$scratch/resume2.out" 2>"$scratch/resume2.err"
"$KRO_COMPARE" "$out/halo.json" "$out/halo.json" >/dev/null 2>&1 || fail "--resume kept a cut results file"
"$KRO_COMPARE" "$out/mixed.json" "$out/mixed.json" >/dev/null 2>&1 || fail "--resume kept an empty results file"
[[ "$(stamp gather)" == "$before_gather" ]] || fail "--resume ran a sound result again"
grep -q '^sweep: 4 snapshots already have sound results$' "$scratch/resume2.err" ||
  fail "--resume does not say what it skipped: $(cat "$scratch/resume2.err")"
"$sweep" --jobs 2 --resume "$corpus" "$out" -- --iterations 2 >/dev/null 2>"$scratch/resume3.err"
grep -q 'made with other options' "$scratch/resume3.err" ||
  fail "--resume with other options kept the results: $(cat "$scratch/resume3.err")"
[[ "$(stamp gather)" != "$before_gather" ]] || fail "--resume with other options did not run again"
"$sweep" --jobs 2 "$corpus" "$out" -- --iterations 3 >/dev/null 2>&1

# --- a signal stops the sweep: the jobs are ended, only complete results stay, the report counts
# what finished, failed, was stopped and never started, the status is 128 + the signal's number;
# --resume completes the rest ---
# A kro-tests that, on the snapshots named in $HOLD, records its process id in $MARKS/NAME and
# then waits until it is stopped, as writer of a --timeline FIFO nobody reads: the signal comes
# while those jobs run, whatever the machine's speed.
holding=$scratch/holding-kro-tests
cat >"$holding" <<'HOLDING'
#!/usr/bin/env bash
name=${1##*/}
name=${name%.json}
if [[ " $HOLD " == *" $name "* ]]; then
  echo $$ >"$MARKS/$name.tmp" && mv "$MARKS/$name.tmp" "$MARKS/$name"
  exec "$REAL_KRO_TESTS" "$@" --timeline "$MARKS/fifo"
fi
exec "$REAL_KRO_TESTS" "$@"
HOLDING
chmod +x "$holding"
# A process that runs: one that ended and waits to be reaped by its parent does not.
running() {
  local state
  state=$(ps -o stat= -p "$1")
  [[ -n "$state" && "$state" != Z* ]]
}
# Ends what is left of a sweep that did not stop, so that a failed check leaves nothing behind:
# its process group and the held kro-tests, which parallel put in groups of their own.
end_sweep() {
  local pid=$1 marks=$2
  kill -KILL -- "-$pid" 2>/dev/null
  for mark in "$marks"/gather "$marks"/halo; do
    if [[ -s "$mark" ]]; then kill -KILL "$(<"$mark")" 2>/dev/null; fi
  done
}
# Two jobs at a time in byte order: all-to-all and broadcast finish, broken fails, gather and
# halo are held, which leaves mixed and pair-friendly waiting.
stops=(
  # signal|sent to|exit status
  "INT|group|130"
  "TERM|script|143"
  "HUP|group|129"
)
for row in "${stops[@]}"; do
  IFS='|' read -r signal target expected <<<"$row"
  case="SIG$signal to the $target"
  stopped=$scratch/stopped-$signal
  marks=$scratch/marks-$signal
  mkdir -p "$marks"
  mkfifo "$marks/fifo"
  # A background command of a script starts with SIGINT ignored, which a shell cannot trap:
  # the sweep gets it back, as it has when started from a terminal. setsid makes it the leader
  # of a process group of its own, which is what a terminal's Ctrl-C reaches.
  (trap - INT && exec env KRO_TESTS="$holding" REAL_KRO_TESTS="$KRO_TESTS" HOLD="gather halo" \
    MARKS="$marks" setsid "$sweep" --jobs 2 "$corpus" "$stopped" -- --iterations 3 \
    >"$stopped.out" 2>"$stopped.err") &
  pid=$!
  # The waits are bounded only so that a broken sweep fails the test instead of hanging it.
  for _ in $(seq 600); do
    [[ -e "$marks/gather" && -e "$marks/halo" ]] && break
    running "$pid" || break
    sleep 0.1
  done
  if [[ ! -e "$marks/gather" || ! -e "$marks/halo" ]]; then
    fail "$case: the held jobs never started: $(cat "$stopped.err")"
    end_sweep "$pid" "$marks"
    wait "$pid" 2>/dev/null
    continue
  fi
  [[ $(ps -o pgid= -p "$pid") -eq $pid ]] || fail "$case: the sweep does not lead its process group"
  if [[ $target == group ]]; then kill -s "$signal" -- "-$pid"; else kill -s "$signal" "$pid"; fi
  # (bash's own notice of a job ended by a signal is not wanted in the test's output)
  {
    for _ in $(seq 1200); do
      running "$pid" || break
      sleep 0.1
    done
    stuck=0
    if running "$pid"; then
      stuck=1
      end_sweep "$pid" "$marks"
    fi
    wait "$pid"
  } 2>/dev/null
  status=$?
  ((stuck == 0)) || fail "$case: the sweep did not stop"
  [[ $status == "$expected" ]] || fail "$case: exit status $status, not $expected"
  # Nothing of the sweep runs on: not parallel, not the held kro-tests (an ended process that
  # its new parent has not reaped yet does not count).
  left=$(ps -o pid=,stat=,args= -s "$pid" | grep -v '^ *[0-9]* Z')
  if [[ -n "$left" ]]; then
    fail "$case: processes of the sweep still run: $left"
    mapfile -t pids < <(ps -o pid= -s "$pid")
    kill -KILL "${pids[@]}" 2>/dev/null
  fi
  for held in gather halo; do
    if running "$(<"$marks/$held")"; then
      fail "$case: the kro-tests of $held still runs"
      end_sweep "$pid" "$marks"
    fi
  done
  # Complete results only: the finished and the failed snapshots' outputs, no trace of the
  # stopped ones (no partial standard output, no temporary file).
  expected_files="all-to-all.json all-to-all.status all-to-all.stderr all-to-all.stdout"
  expected_files+=" broadcast.json broadcast.status broadcast.stderr broadcast.stdout"
  expected_files+=" broken.status broken.stderr broken.stdout jobs.log sweep.options"
  files=$(cd "$stopped" && LC_ALL=C ls | tr '\n' ' ')
  [[ "$files" == "$expected_files " ]] || fail "$case: OUTDIR holds $files"
  for name in all-to-all broadcast; do
    "$KRO_COMPARE" "$stopped/$name.json" "$stopped/$name.json" >/dev/null 2>&1 ||
      fail "$case: the results of $name are not sound"
  done
  [[ "$(<"$stopped.out")" == "$expected_failure"* && $(grep -c . "$stopped.out") == 1 ]] ||
    fail "$case: not only the broken snapshot listed as failed: $(cat "$stopped.out")"
  summary="sweep: interrupted by SIG$signal: 2 of 7 snapshots finished, 1 failed, 2 stopped, 2 not started"
  [[ "$(tail -n 1 "$stopped.err")" == "$summary" ]] ||
    fail "$case: the report is not '$summary': $(tail -n 3 "$stopped.err")"
  one_header "$stopped/jobs.log" "$case"
  stamp_before=$(stat -c '%i %Y.%y' "$stopped/all-to-all.json")
  "$sweep" --jobs 2 --resume "$corpus" "$stopped" -- --iterations 3 >"$stopped.resume.out" 2>"$stopped.resume.err"
  status=$?
  [[ $status == 1 ]] || fail "$case: --resume exits with $status, not 1 (the broken snapshot)"
  grep -qx 'sweep: 2 snapshots already have sound results' "$stopped.resume.err" ||
    fail "$case: --resume does not skip the two finished: $(cat "$stopped.resume.err")"
  [[ "$(stat -c '%i %Y.%y' "$stopped/all-to-all.json")" == "$stamp_before" ]] ||
    fail "$case: --resume ran a finished snapshot again"
  for name in "${good[@]}"; do
    "$KRO_COMPARE" "$stopped/$name.json" "$stopped/$name.json" >/dev/null 2>&1 ||
      fail "$case: after --resume, no sound results for $name"
  done
done

# --- a sweep started with SIGHUP ignored (nohup) survives a hang-up: parallel is out of its reach
# too, and every snapshot runs to its end ---
marks=$scratch/marks-nohup
mkdir -p "$marks"
mkfifo "$marks/fifo"
(trap '' HUP && trap - INT && exec env KRO_TESTS="$holding" REAL_KRO_TESTS="$KRO_TESTS" \
  HOLD="gather halo" MARKS="$marks" setsid "$sweep" --jobs 2 "$corpus" "$scratch/nohup" -- \
  --iterations 3 >"$scratch/nohup.out" 2>"$scratch/nohup.err") &
pid=$!
for _ in $(seq 600); do
  [[ -e "$marks/gather" && -e "$marks/halo" ]] && break
  running "$pid" || break
  sleep 0.1
done
if [[ -e "$marks/gather" && -e "$marks/halo" ]]; then
  kill -HUP -- "-$pid"
  # Then the held jobs may go on: their timelines find a reader, which holds a write end too so
  # that it reads on after each writer closes.
  cat <>"$marks/fifo" >/dev/null &
  reader=$!
  {
    for _ in $(seq 1200); do
      running "$pid" || break
      sleep 0.1
    done
    if running "$pid"; then
      fail "a sweep under nohup did not end"
      end_sweep "$pid" "$marks"
    fi
    wait "$pid"
  } 2>/dev/null
  status=$?
  kill "$reader" 2>/dev/null
  wait "$reader" 2>/dev/null
  [[ $status == 1 ]] || fail "a sweep under nohup exits with $status after a hang-up, not 1"
  [[ "$(tail -n 1 "$scratch/nohup.err")" == "sweep: 6 of 7 snapshots finished, 1 failed" ]] ||
    fail "a hang-up stopped a sweep under nohup: $(tail -n 3 "$scratch/nohup.err")"
else
  fail "under nohup, the held jobs never started: $(cat "$scratch/nohup.err")"
  end_sweep "$pid" "$marks"
  wait "$pid" 2>/dev/null
fi

# --- a full disk: kro-tests' own error reaches the sweep's standard error (root mounts a tmpfs) ---
full=$scratch/full
mkdir -p "$full" "$scratch/one"
if [[ $(id -u) == 0 ]] && mount -t tmpfs -o size=64k tmpfs "$full" 2>/dev/null; then
  cp "$corpus/halo.json" "$scratch/one/"
  (yes | head -c 200000 >"$full/filler") 2>/dev/null
  "$sweep" --jobs 1 "$scratch/one" "$full" -- --iterations 3 >"$scratch/full.out" 2>"$scratch/full.err"
  [[ $? == 1 ]] || fail "a sweep onto a full disk does not exit with 1"
  grep -q 'No space left on device' "$scratch/full.err" ||
    fail "kro-tests' error on a full disk is lost: $(cat "$scratch/full.err")"
  umount "$full"
else
  echo "skipped: the full-disk sweep needs root and a tmpfs mount" >&2
fi

# --- a sweep compared with itself passes every gate, ratio 1 ---
"$KRO_COMPARE" "$out" "$out" --fail-on-horizon-growth --fail-on-fingerprint-change \
  --fail-on-slowdown 0 >"$scratch/self.out" 2>&1 || fail "a sweep compared with itself fails: $(cat "$scratch/self.out")"
grep -q '^  phases compared               7$' "$scratch/self.out" || fail "self comparison: not 7 phases compared"
grep -q '^  median time ratio (new/base)  1.000, 95% CI 1.000..1.000$' "$scratch/self.out" ||
  fail "self comparison: ratio interval is not 1: $(grep ratio "$scratch/self.out")"

# --- one changed snapshot trips --fail-on-fingerprint-change and is named ---
changed=$scratch/changed_corpus
cp -r "$corpus" "$changed"
rm "$changed/broken.json"
"$KRO_SNAPSHOT_GEN" --tiles 64 --seed 4 --pattern halo --grid 4x4 --output "$changed/halo.json"
"$sweep" --jobs 2 "$changed" "$scratch/new" -- --iterations 3 >/dev/null 2>&1 ||
  fail "sweep of the changed corpus fails"
"$KRO_COMPARE" "$out" "$scratch/new" --fail-on-fingerprint-change >"$scratch/changed.out" 2>&1
status=$?
[[ $status == 1 ]] || fail "a changed snapshot gives exit status $status, not 1"
[[ $(grep -c '^FAILED' "$scratch/changed.out") == 1 ]] &&
  grep -q '^FAILED halo.json: phase 0: rowFingerprint changed from ' "$scratch/changed.out" ||
  fail "the changed snapshot is not named: $(grep FAILED "$scratch/changed.out")"
"$KRO_COMPARE" "$out" "$scratch/new" --fail-on-fingerprint-change --format markdown \
  >"$scratch/changed.md" 2>&1
grep -q '^- halo.json: phase 0: rowFingerprint changed from ' "$scratch/changed.md" ||
  fail "the Markdown report does not list the failed check"
if command -v gnuplot >/dev/null; then
  "$KRO_COMPARE" "$out" "$scratch/new" --plot "$scratch/ratios.svg" >/dev/null 2>&1 ||
    fail "--plot fails"
  grep -q '<svg' "$scratch/ratios.svg" || fail "--plot wrote no SVG"
  ls "$scratch"/ratios.svg.*.tmp >/dev/null 2>&1 && fail "--plot left its temporary file"
fi

# --- --hosts: two machines reached through a stand-in remote shell ---
# The stand-in users are told to try the multi-machine path with (scripts/local-ssh.sh).
export KRO_LOCAL_SSH_ROOT=$scratch/machines
# The remote shell as a path relative to where the sweep starts, which is not where the jobs do.
(cd "$here/../.." && KRO_SWEEP_SSH=scripts/local-ssh.sh "$sweep" --hosts "$scratch/hosts" "$corpus" \
  "$scratch/remote" -- --iterations 3 >"$scratch/remote.out" 2>"$scratch/remote.err")
status=$?
[[ $status == 1 ]] || fail "the --hosts sweep exits with $status, not 1: $(cat "$scratch/remote.err")"
for name in "${good[@]}"; do
  [[ -s "$scratch/remote/$name.json" ]] || fail "--hosts: no results for $name"
  [[ -s "$scratch/remote/$name.stdout" ]] || fail "--hosts: no standard output for $name"
done
grep -q "^$expected_failure" "$scratch/remote.out" || fail "--hosts: the broken snapshot is not listed"
grep -qx alpha "$KRO_LOCAL_SSH_ROOT/logins" && grep -qx beta "$KRO_LOCAL_SSH_ROOT/logins" ||
  fail "--hosts did not use both machines"
"$KRO_COMPARE" "$out" "$scratch/remote" --fail-on-horizon-growth --fail-on-fingerprint-change \
  >"$scratch/remote_compare.out" 2>&1 || fail "the --hosts results differ from the local ones"

# --- --baseline: every snapshot run by both programs back to back in one job, the side that goes
# first alternating, into OUTDIR/base and OUTDIR/new ---
# A kro-tests that notes in $RUNS/NAME when it starts and ends, under the side its name begins
# with (base-kro-tests, new-kro-tests), and runs the real one; the base side fails instead on the
# snapshots named in $FAIL_BASE.
sides=$scratch/sides
mkdir -p "$sides"
cat >"$sides/recording" <<'RECORDING'
#!/usr/bin/env bash
side=${0##*/}
side=${side%%-*}
name=${1##*/}
name=${name%.json}
echo "start $side" >>"$RUNS/$name"
if [[ $side == base && " $FAIL_BASE " == *" $name "* ]]; then
  echo "Error: planted failure of the base program" >&2
  status=3
else
  "$REAL_KRO_TESTS" "$@"
  status=$?
fi
echo "end $side" >>"$RUNS/$name"
exit $status
RECORDING
chmod +x "$sides/recording"
cp "$sides/recording" "$sides/base-kro-tests"
cp "$sides/recording" "$sides/new-kro-tests"
# Two sides run one after the other, the first one first.
runs_of() {
  case "$1" in
    base-first) printf 'start base\nend base\nstart new\nend new' ;;
    new-first) printf 'start new\nend new\nstart base\nend base' ;;
  esac
}
# The snapshots in byte order, the first one base first.
orders=(
  "all-to-all base-first" "broadcast new-first" "broken base-first" "gather new-first"
  "halo base-first" "mixed new-first" "pair-friendly base-first"
)
paired=$scratch/paired
export REAL_KRO_TESTS=$KRO_TESTS RUNS=$scratch/runs FAIL_BASE=""
mkdir -p "$RUNS"
(cd "$sides" && KRO_TESTS=new-kro-tests PATH="$sides:$PATH" "$sweep" --jobs 2 --baseline base-kro-tests \
  "$corpus" "$paired" -- --iterations 3 >"$paired.out" 2>"$paired.err")
status=$?
[[ $status == 1 ]] || fail "--baseline with a broken snapshot exits with $status, not 1: $(cat "$paired.err")"
for row in "${orders[@]}"; do
  read -r name order <<<"$row"
  for side in base new; do
    [[ "$(cat "$paired/$side/$name.order" 2>/dev/null)" == "$order" ]] ||
      fail "--baseline: $side/$name.order is not $order"
  done
  [[ "$(cat "$RUNS/$name" 2>/dev/null)" == "$(runs_of "$order")" ]] ||
    fail "--baseline: the runs of $name are not $order, back to back: $(cat "$RUNS/$name" 2>/dev/null)"
  [[ $name == broken ]] && continue
  for side in base new; do
    [[ -s "$paired/$side/$name.json" && "$(<"$paired/$side/$name.status")" == 0 ]] ||
      fail "--baseline: no results for $side/$name"
  done
done
base_results=("$paired"/base/*.json)
new_results=("$paired"/new/*.json)
[[ ${#base_results[@]} == 6 && ${#new_results[@]} == 6 ]] ||
  fail "--baseline: not one results file per finished snapshot on each side"
[[ -s "$paired/interleaved" ]] || fail "--baseline wrote no OUTDIR/interleaved marker"
[[ $(grep -c -v '^Seq' "$paired/jobs.log") == 7 ]] || fail "--baseline: jobs.log does not list one job per snapshot"
one_header "$paired/jobs.log" "--baseline"
[[ "$(cat "$paired.out")" == "FAILED base/broken.json: exit status 1: Error: invalid exchange-schedule snapshot"*$'\n'"FAILED new/broken.json: exit status 1: Error: invalid exchange-schedule snapshot"* &&
  $(grep -c . "$paired.out") == 2 ]] || fail "--baseline: the broken snapshot is not listed once per side: $(cat "$paired.out")"
[[ "$(tail -n 1 "$paired.err")" == "sweep: 6 of 7 snapshots finished, 1 failed" ]] ||
  fail "--baseline: the report is $(tail -n 1 "$paired.err")"
# Both sides ran the same program: the comparison passes every exact check.
"$KRO_COMPARE" "$paired/base" "$paired/new" --fail-on-horizon-growth --fail-on-fingerprint-change \
  >"$scratch/paired_compare.out" 2>&1 || fail "kro-compare OUTDIR/base OUTDIR/new: $(cat "$scratch/paired_compare.out")"
grep -q '^  phases compared               7$' "$scratch/paired_compare.out" ||
  fail "kro-compare OUTDIR/base OUTDIR/new: not 7 phases compared"

# --resume runs again every pair of which either side is not sound, both sides of it, in its
# first order; whole pairs are left alone.
side_stamp() { stat -c '%i %Y.%y' "$paired/$1.json"; }
before_base=$(side_stamp base/all-to-all)
before_new=$(side_stamp new/all-to-all)
rm "$paired/new/gather.json"
rm "$paired/base/halo.order"
: >"$paired/base/mixed.json"
rm "$RUNS"/*
(cd "$sides" && KRO_TESTS=new-kro-tests PATH="$sides:$PATH" "$sweep" --jobs 2 --resume --baseline base-kro-tests \
  "$corpus" "$paired" -- --iterations 3 >"$paired.resume.out" 2>"$paired.resume.err")
status=$?
[[ $status == 1 ]] || fail "--baseline --resume exits with $status, not 1: $(cat "$paired.resume.err")"
grep -qx 'sweep: 3 snapshots already have sound results' "$paired.resume.err" ||
  fail "--baseline --resume does not skip the three whole pairs: $(cat "$paired.resume.err")"
[[ "$(LC_ALL=C ls "$RUNS" | tr '\n' ' ')" == "broken gather halo mixed " ]] ||
  fail "--baseline --resume ran other than the four incomplete pairs: $(ls "$RUNS")"
for row in "${orders[@]}"; do
  read -r name order <<<"$row"
  [[ -e "$RUNS/$name" ]] || continue
  [[ "$(cat "$RUNS/$name")" == "$(runs_of "$order")" ]] ||
    fail "--baseline --resume: the runs of $name are not $order: $(cat "$RUNS/$name")"
done
[[ "$(side_stamp base/all-to-all)" == "$before_base" && "$(side_stamp new/all-to-all)" == "$before_new" ]] ||
  fail "--baseline --resume ran a whole pair again"
"$KRO_COMPARE" "$paired/base" "$paired/new" --fail-on-fingerprint-change >/dev/null 2>&1 ||
  fail "--baseline --resume: the folders do not compare"

# A base program that fails counts its snapshot as failed, the new side's results kept.
mkdir -p "$scratch/two"
cp "$corpus/gather.json" "$corpus/halo.json" "$scratch/two/"
rm "$RUNS"/*
FAIL_BASE=halo KRO_TESTS=$sides/new-kro-tests "$sweep" --baseline "$sides/base-kro-tests" "$scratch/two" \
  "$scratch/base-fails" -- --iterations 3 >"$scratch/base-fails.out" 2>"$scratch/base-fails.err"
status=$?
[[ $status == 1 ]] || fail "a failing base program: exit status $status, not 1"
[[ "$(cat "$scratch/base-fails.out")" == "FAILED base/halo.json: exit status 3: Error: planted failure of the base program" ]] ||
  fail "a failing base program is not listed: $(cat "$scratch/base-fails.out")"
[[ "$(tail -n 1 "$scratch/base-fails.err")" == "sweep: 1 of 2 snapshots finished, 1 failed" ]] ||
  fail "a failing base program: the report is $(tail -n 1 "$scratch/base-fails.err")"
[[ -s "$scratch/base-fails/new/halo.json" && ! -e "$scratch/base-fails/base/halo.json" ]] ||
  fail "a failing base program: not the new side's results alone"
# An empty program name is refused like a missing one.
"$sweep" --baseline "" "$scratch/two" "$scratch/empty-baseline" >/dev/null 2>"$scratch/empty-baseline.err"
status=$?
[[ $status == 2 && ! -e "$scratch/empty-baseline" ]] && grep -q -- '--baseline' "$scratch/empty-baseline.err" ||
  fail "--baseline '' exits with $status: $(cat "$scratch/empty-baseline.err")"

# A side's folder may not be the corpus: its results would replace the snapshots.
mkdir -p "$scratch/nest/new"
cp "$corpus/halo.json" "$scratch/nest/new/"
"$sweep" --baseline "$KRO_TESTS" "$scratch/nest/new" "$scratch/nest" >/dev/null 2>"$scratch/nest.err"
status=$?
[[ $status == 2 && ! -e "$scratch/nest/base" && $(ls "$scratch/nest/new") == halo.json ]] &&
  grep -qx 'sweep.sh: OUTDIR/new must not be the corpus folder: results are named like the snapshots' "$scratch/nest.err" ||
  fail "--baseline into the corpus' parent: exit status $status: $(cat "$scratch/nest.err")"

# A signal keeps neither side of a stopped pair: gather (new first) is held on its first run,
# halo (base first) on its second, after the base side has written all of its outputs.
marks=$scratch/marks-paired
mkdir -p "$marks"
mkfifo "$marks/fifo"
stopped=$scratch/stopped-paired
(trap - INT && exec env KRO_TESTS="$holding" HOLD="gather halo" MARKS="$marks" \
  setsid "$sweep" --jobs 2 --baseline "$KRO_TESTS" "$corpus" "$stopped" -- --iterations 3 \
  >"$stopped.out" 2>"$stopped.err") &
pid=$!
for _ in $(seq 600); do
  [[ -e "$marks/gather" && -e "$marks/halo" ]] && break
  running "$pid" || break
  sleep 0.1
done
if [[ -e "$marks/gather" && -e "$marks/halo" ]]; then
  [[ -s "$stopped/base/halo.status" ]] || fail "--baseline: halo's base side did not run before its new side"
  kill -INT -- "-$pid"
  {
    for _ in $(seq 1200); do
      running "$pid" || break
      sleep 0.1
    done
    if running "$pid"; then
      fail "--baseline: the sweep did not stop"
      end_sweep "$pid" "$marks"
    fi
    wait "$pid"
  } 2>/dev/null
  status=$?
  [[ $status == 130 ]] || fail "--baseline: SIGINT gives exit status $status, not 130"
  for side in base new; do
    files=$(cd "$stopped/$side" && LC_ALL=C ls | tr '\n' ' ')
    expected_files="all-to-all.json all-to-all.order all-to-all.status all-to-all.stderr all-to-all.stdout"
    expected_files+=" broadcast.json broadcast.order broadcast.status broadcast.stderr broadcast.stdout"
    expected_files+=" broken.order broken.status broken.stderr broken.stdout "
    [[ "$files" == "$expected_files" ]] || fail "--baseline, stopped: OUTDIR/$side holds $files"
  done
  summary="sweep: interrupted by SIGINT: 2 of 7 snapshots finished, 1 failed, 2 stopped, 2 not started"
  [[ "$(tail -n 1 "$stopped.err")" == "$summary" ]] ||
    fail "--baseline, stopped: the report is not '$summary': $(tail -n 3 "$stopped.err")"
  "$sweep" --jobs 2 --resume --baseline "$KRO_TESTS" "$corpus" "$stopped" -- --iterations 3 \
    >/dev/null 2>"$stopped.resume.err"
  grep -qx 'sweep: 2 snapshots already have sound results' "$stopped.resume.err" ||
    fail "--baseline, stopped: --resume does not skip the two whole pairs: $(cat "$stopped.resume.err")"
  for name in "${good[@]}"; do
    for side in base new; do
      "$KRO_COMPARE" "$stopped/$side/$name.json" "$stopped/$side/$name.json" >/dev/null 2>&1 ||
        fail "--baseline, stopped: after --resume, no sound results for $side/$name: $(cat "$stopped.resume.err")"
    done
  done
else
  fail "--baseline: the held jobs never started: $(cat "$stopped.err")"
  end_sweep "$pid" "$marks"
  wait "$pid" 2>/dev/null
fi

# --hosts: both sides of a pair on the same machine, all of their outputs copied back.
(cd "$here/../.." && KRO_SWEEP_SSH=scripts/local-ssh.sh "$sweep" --hosts "$scratch/hosts" \
  --baseline "$KRO_TESTS" "$scratch/two" "$scratch/remote-paired" -- --iterations 3 \
  >"$scratch/remote-paired.out" 2>"$scratch/remote-paired.err")
status=$?
[[ $status == 0 ]] || fail "--hosts --baseline exits with $status, not 0: $(cat "$scratch/remote-paired.err")"
for row in "gather base-first" "halo new-first"; do
  read -r name order <<<"$row"
  for side in base new; do
    [[ "$(cat "$scratch/remote-paired/$side/$name.order" 2>/dev/null)" == "$order" &&
      "$(cat "$scratch/remote-paired/$side/$name.status" 2>/dev/null)" == 0 &&
      -s "$scratch/remote-paired/$side/$name.stdout" ]] || fail "--hosts --baseline: not every output of $side/$name came back"
  done
done
"$KRO_COMPARE" "$scratch/remote-paired/base" "$scratch/remote-paired/new" --fail-on-horizon-growth \
  --fail-on-fingerprint-change >"$scratch/remote-paired_compare.out" 2>&1 ||
  fail "--hosts --baseline: the folders do not compare: $(cat "$scratch/remote-paired_compare.out")"

if ((failures)); then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "sweep and corpus comparison: all checks passed"
