#!/usr/bin/env bash
# Runs kro-tests --json on every snapshot (*.json) of a corpus folder with GNU parallel, on the
# local cores or over the machines of an ssh-login file, one results file per snapshot.
#
#   scripts/sweep.sh [--hosts FILE] [--jobs N] [--resume] CORPUS OUTDIR [-- KRO_TESTS_OPTIONS]
#
#   scripts/sweep.sh corpus/ base/ -- --warmup 2 --iterations 20
#   scripts/sweep.sh --hosts machines.txt corpus/ new/ -- --warmup 2 --iterations 20
#
# OUTDIR gets, per snapshot NAME.json: NAME.json (the results), NAME.stdout and NAME.stderr (what
# kro-tests printed) and NAME.status (its exit status); and jobs.log, GNU parallel's job log.
# --jobs N runs N snapshots at a time on each machine (default: one per core). --hosts FILE runs
# them on the machines of FILE (GNU parallel's --sshloginfile format, one login per line), each of
# which has kro-tests installed: snapshots are copied there and the outputs back. --resume skips
# the snapshots whose results are already in OUTDIR and sound: a results file that kro-compare
# reads, a NAME.status of 0, and the same KRO_TESTS_OPTIONS as this sweep's (OUTDIR/sweep.options
# records them); any other is run again. The kro-tests to run is $KRO_TESTS when set; otherwise
# the release build (built first) locally, and `kro-tests` on each machine with --hosts. The
# kro-compare that checks results is $KRO_COMPARE when set, otherwise the release build.
# $KRO_SWEEP_SSH replaces ssh as the remote shell (GNU parallel's --ssh).
#
# A snapshot that fails does not stop the others; the failed ones are listed at the end with
# their exit status and first error line, and the script exits with status 1. Exit status 2 for
# usage errors.
set -euo pipefail

usage() {
  # Asked for (usage 0) it goes to stdout; after a usage error to stderr, with status 2.
  local text="usage: scripts/sweep.sh [--hosts FILE] [--jobs N] [--resume] CORPUS OUTDIR [-- KRO_TESTS_OPTIONS]"
  if ((${1:-2} == 0)); then
    echo "$text"
    exit 0
  fi
  echo "$text" >&2
  exit 2
}

hosts=""
jobs=""
resume=0
positional=()
while (($#)); do
  case "$1" in
    --hosts) (($# >= 2)) || usage; hosts=$2; shift 2 ;;
    --jobs) (($# >= 2)) || usage; jobs=$2; shift 2 ;;
    --resume) resume=1; shift ;;
    --) shift; break ;;
    -h | --help) usage 0 ;;
    -*) echo "sweep.sh: unknown option $1" >&2; usage ;;
    *) positional+=("$1"); shift ;;
  esac
done
options=("$@")
((${#positional[@]} == 2)) || usage
corpus=${positional[0]}
outdir=${positional[1]}
if [[ -n "$jobs" && ! "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "sweep.sh: --jobs takes a positive number, got '$jobs'" >&2
  exit 2
fi
if [[ -n "$hosts" && ! -r "$hosts" ]]; then
  echo "sweep.sh: cannot read the hosts file $hosts" >&2
  exit 2
fi
# The jobs run in another folder: relative paths are made absolute first.
if [[ -n "$hosts" ]]; then hosts=$(realpath "$hosts"); fi
if [[ ! -d "$corpus" ]]; then
  echo "sweep.sh: $corpus is not a folder" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
if [[ -n "${KRO_TESTS:-}" ]]; then
  program=$KRO_TESTS
  # A path (not a bare command name) is this machine's; make it absolute for the job's folder.
  if [[ "$program" == */* && -z "$hosts" ]]; then program=$(realpath "$program"); fi
elif [[ -n "$hosts" ]]; then
  program=kro-tests
else
  (cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target exchange_schedule_bench) >&2
  program=$root/build/release/exchange_schedule_bench/kro-tests
fi

mkdir -p "$outdir"
corpus=$(cd "$corpus" && pwd -P)
outdir=$(cd "$outdir" && pwd -P)
if [[ "$corpus" == "$outdir" ]]; then
  echo "sweep.sh: OUTDIR must not be the corpus folder: results are named like the snapshots" >&2
  exit 2
fi

# The options the results are made with: a resumed sweep keeps only results of the same ones.
options_text=""
if ((${#options[@]})); then options_text=$(printf '%q ' "${options[@]}"); fi
options_file="$outdir/sweep.options"
if ((resume)); then
  if [[ -n "${KRO_COMPARE:-}" ]]; then
    checker=$KRO_COMPARE
  else
    (cd "$root" && cmake --preset release >/dev/null &&
      cmake --build --preset release --target kro_compare) >&2
    checker=$root/build/release/kro_compare/kro-compare
  fi
  if [[ -f "$options_file" && "$(<"$options_file")" != "$options_text" ]]; then
    echo "sweep.sh: the results in $outdir were made with other options ($(<"$options_file")): every snapshot runs again" >&2
    resume=0
  fi
fi
# A results file is resumed only when it is sound: a truncated or empty one (a full disk, an
# older writer) or one of a failed run is run again.
finished() {
  local stem=${1%.json}
  [[ -f "$outdir/$1" && "$(cat "$outdir/$stem.status" 2>/dev/null)" == 0 ]] &&
    "$checker" "$outdir/$1" "$outdir/$1" >/dev/null 2>&1
}

# Snapshot names in byte order, so that job numbers and the failure list do not depend on the
# file system's order.
names=()
skipped=0
while IFS= read -r -d '' path; do
  name=${path##*/}
  if ((resume)) && finished "$name"; then
    skipped=$((skipped + 1))
    continue
  fi
  names+=("$name")
done < <(find "$corpus" -maxdepth 1 -type f -name '*.json' -print0 | LC_ALL=C sort -z)
if ((skipped)); then echo "sweep: $skipped snapshots already have sound results" >&2; fi
if ((${#names[@]} == 0)); then
  echo "sweep.sh: nothing to run in $corpus" >&2
  exit 0
fi
printf '%s' "$options_text" >"$options_file.$$.tmp" && mv -f "$options_file.$$.tmp" "$options_file"

# Earlier outputs of the snapshots about to run go first, so that a failed run never leaves an
# earlier run's results looking finished.
for name in "${names[@]}"; do
  rm -f "$outdir/${name%.json}".{json,stdout,stderr,status}
done

# One job: kro-tests on the snapshot {} with its outputs named after it ({/.}) in the current
# folder, which is OUTDIR locally and a scratch folder on another machine.
quoted_program=$(printf '%q' "$program")
quoted_options=""
if ((${#options[@]})); then quoted_options=$(printf ' %q' "${options[@]}"); fi
# kro-tests' standard error is taken in memory first: on a full disk, where NAME.stderr cannot
# be written, it goes to the sweep's own standard error instead of being lost.
job="err=\$($quoted_program {} --json {/.}.json$quoted_options 2>&1 >{/.}.stdout);"
job+=' status=$?; { printf "%s" "$err" >{/.}.stderr; } 2>/dev/null || printf "%s\n" "$err" >&2;'
job+=' { echo $status >{/.}.status; } 2>/dev/null || echo "{/.}: kro-tests exit status $status" >&2;'
job+=' exit $status'

parallel_options=(--will-cite --halt never --joblog "+$outdir/jobs.log")
if [[ -n "$jobs" ]]; then parallel_options+=(--jobs "$jobs"); fi
# parallel's own messages (a host it cannot reach, a file it cannot copy back) go to the caller.
if [[ -n "$hosts" ]]; then
  if [[ -n "${KRO_SWEEP_SSH:-}" ]]; then parallel_options+=(--ssh "$KRO_SWEEP_SSH"); fi
  # Inputs are paths relative to the corpus' parent, so the snapshot lands in a folder of the
  # same name in the job's scratch folder (--workdir ...), apart from the outputs, which come
  # back into OUTDIR (the part of a --return path after /./ is the path on the other machine).
  parallel_options+=(--sshloginfile "$hosts" --workdir ... --transferfile {}
    --return "$outdir/./{/.}.json" --return "$outdir/./{/.}.stdout"
    --return "$outdir/./{/.}.stderr" --return "$outdir/./{/.}.status" --cleanup)
  inputs=("${names[@]/#/${corpus##*/}/}")
  cd "$corpus/.."
else
  inputs=("${names[@]/#/$corpus/}")
  cd "$outdir"
fi

echo "sweep: ${#names[@]} snapshots of $corpus into $outdir" >&2
if [[ -n "$hosts" ]]; then
  # A failed snapshot has no results file to copy back; rsync's complaint about that says nothing
  # the failure list below does not.
  parallel "${parallel_options[@]}" "$job" ::: "${inputs[@]}" 2> >(
    grep -v -e '^rsync: \[sender\] link_stat ".*\.json" failed: No such file' \
      -e '^rsync error: some files/attrs were not transferred' >&2
  ) || true
else
  parallel "${parallel_options[@]}" "$job" ::: "${inputs[@]}" || true
fi

# The verdict comes from the files, not from parallel's exit status: a snapshot without results
# failed, whether kro-tests failed or its job never ran.
failed=0
for name in "${names[@]}"; do
  stem=${name%.json}
  if [[ -f "$outdir/$name" ]]; then continue; fi
  failed=$((failed + 1))
  status="no status: the job did not run to the end (see jobs.log)"
  if [[ -s "$outdir/$stem.status" ]]; then status="exit status $(<"$outdir/$stem.status")"; fi
  first=""
  if [[ -f "$outdir/$stem.stderr" ]]; then first=$(grep -m 1 -v '^[[:space:]]*$' "$outdir/$stem.stderr" || true); fi
  echo "FAILED $name: $status${first:+: $first}"
done
echo "sweep: $((${#names[@]} - failed)) of ${#names[@]} snapshots finished, $failed failed" >&2
if ((failed)); then exit 1; fi
