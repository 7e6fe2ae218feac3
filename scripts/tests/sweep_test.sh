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
  "--bogus $corpus $scratch/x"; do
  # shellcheck disable=SC2086 # the arguments are words
  "$sweep" $args >/dev/null 2>&1
  status=$?
  [[ $status == 2 ]] || fail "sweep.sh $args exits with $status, not 2"
done
[[ ! -e "$scratch/x" ]] || fail "a refused sweep created its OUTDIR"
# Asked for, the usage goes to standard output with status 0.
help=$("$sweep" --help 2>/dev/null)
status=$?
[[ $status == 0 && $help == "usage: scripts/sweep.sh "* ]] ||
  fail "sweep.sh --help exits with $status and prints '$help'"
ls "$corpus"/*.status >/dev/null 2>&1 && fail "OUTDIR equal to the corpus wrote into the corpus"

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
standin=$scratch/standin-ssh
cat >"$standin" <<'STANDIN'
#!/usr/bin/env bash
# Runs the command on this machine, as ssh would on HOST, in HOST's own home folder and with the
# login shell that sshd always sets (the job wrapper runs the command with $SHELL, and a caller
# such as CI may have none).
while (($#)); do
  case "$1" in
    -l | -o | -p | -i | -F | -S | -c | -m | -e | -E | -O | -b) shift 2 ;;
    --) shift; break ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=$1
shift
[[ "${1:-}" == -- ]] && shift
home="$STANDIN_ROOT/$host"
mkdir -p "$home"
echo "$host" >>"$STANDIN_ROOT/logins"
cd "$home" && HOME="$home" SHELL=/bin/bash exec bash -c "$*"
STANDIN
chmod +x "$standin"
export STANDIN_ROOT=$scratch/machines
mkdir -p "$STANDIN_ROOT"
printf '1/alpha\n1/beta\n' >"$scratch/hosts"
KRO_SWEEP_SSH=$standin "$sweep" --hosts "$scratch/hosts" "$corpus" "$scratch/remote" -- \
  --iterations 3 >"$scratch/remote.out" 2>"$scratch/remote.err"
status=$?
[[ $status == 1 ]] || fail "the --hosts sweep exits with $status, not 1: $(cat "$scratch/remote.err")"
for name in "${good[@]}"; do
  [[ -s "$scratch/remote/$name.json" ]] || fail "--hosts: no results for $name"
  [[ -s "$scratch/remote/$name.stdout" ]] || fail "--hosts: no standard output for $name"
done
grep -q "^$expected_failure" "$scratch/remote.out" || fail "--hosts: the broken snapshot is not listed"
grep -qx alpha "$STANDIN_ROOT/logins" && grep -qx beta "$STANDIN_ROOT/logins" ||
  fail "--hosts did not use both machines"
"$KRO_COMPARE" "$out" "$scratch/remote" --fail-on-horizon-growth --fail-on-fingerprint-change \
  >"$scratch/remote_compare.out" 2>&1 || fail "the --hosts results differ from the local ones"

if ((failures)); then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "sweep and corpus comparison: all checks passed"
