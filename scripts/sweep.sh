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
# usage errors, a KRO_TESTS (or, with --resume, KRO_COMPARE) that cannot be run, a --json among
# KRO_TESTS_OPTIONS (the sweep names every results file itself), and a --csv, --markdown or
# --timeline there (every job would write the one file).
#
# SIGINT, SIGTERM or SIGHUP, to the script or to its whole process group, stop the sweep: its
# running jobs are ended, a snapshot whose job did not run to the end keeps none of its outputs,
# the report says how many finished, failed, were stopped and never started, and the script ends
# by the same signal (status 128 + its number). --resume then runs the rest.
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
# kro-tests takes --json once; a second one would fail every job (words after a "--" of its own
# are not options).
for option in "${options[@]}"; do
  if [[ "$option" == -- ]]; then break; fi
  if [[ "$option" == --json || "$option" == --json=* ]]; then
    echo "sweep.sh: $option: the sweep writes --json itself, one OUTDIR/NAME.json per snapshot" >&2
    exit 2
  fi
  # One path for every job: each would replace the file the one before wrote.
  case "$option" in
    --csv | --csv=* | --markdown | --markdown=* | --timeline | --timeline=*)
      echo "sweep.sh: ${option%%=*}: every job would write the same file, each replacing the last; the figures are in OUTDIR/NAME.json" >&2
      exit 2 ;;
  esac
done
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

# The absolute path of the program $2, a path or a command name looked up in PATH, given as the
# variable $1; or, when it cannot be run, a message naming both and status 1. Checked once here,
# rather than found missing by every job.
runnable() {
  local found=$2 problem=""
  if [[ "$2" != */* ]]; then found=$(type -P -- "$2") || problem="no such command on PATH"; fi
  if [[ -n "$problem" ]]; then
    :
  elif [[ ! -e "$found" ]]; then
    problem="no such file"
  elif [[ -d "$found" ]]; then
    problem="a folder"
  elif [[ ! -x "$found" ]]; then
    problem="not executable"
  fi
  if [[ -n "$problem" ]]; then
    echo "sweep.sh: cannot run $1=$2: $problem" >&2
    return 1
  fi
  realpath -- "$found"
}

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
if [[ -n "${KRO_TESTS:-}" ]]; then
  program=$KRO_TESTS
  # With --hosts the name or path is the other machines'; locally it must run here, and the
  # jobs, which run in another folder, get its absolute path.
  if [[ -z "$hosts" ]]; then program=$(runnable KRO_TESTS "$program") || exit 2; fi
elif [[ -n "$hosts" ]]; then
  program=kro-tests
else
  (cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target exchange_schedule_bench) >&2
  program=$root/build/release/exchange_schedule_bench/kro-tests
fi
# The remote shell runs from the corpus' parent folder: a path is made absolute, and one that
# cannot run is refused here rather than by every job.
remote_shell=""
if [[ -n "$hosts" && -n "${KRO_SWEEP_SSH:-}" ]]; then
  # Its first word is the program, the rest are its arguments ("ssh -p 2222").
  read -r remote_program remote_arguments <<<"$KRO_SWEEP_SSH"
  remote_program=$(runnable KRO_SWEEP_SSH "$remote_program") || exit 2
  remote_shell="$(printf '%q' "$remote_program")${remote_arguments:+ $remote_arguments}"
fi
if ((resume)); then
  if [[ -n "${KRO_COMPARE:-}" ]]; then
    # One that cannot run would find every result unsound and quietly run them all again.
    checker=$(runnable KRO_COMPARE "$KRO_COMPARE") || exit 2
  else
    (cd "$root" && cmake --preset release >/dev/null &&
      cmake --build --preset release --target kro_compare) >&2
    checker=$root/build/release/kro_compare/kro-compare
  fi
fi

mkdir -p "$outdir"
corpus=$(cd "$corpus" && pwd -P)
outdir=$(cd "$outdir" && pwd -P)
if [[ "$corpus" == "$outdir" ]]; then
  echo "sweep.sh: OUTDIR must not be the corpus folder: results are named like the snapshots" >&2
  exit 2
fi

# The options the results are made with: a resumed sweep keeps only results of the same ones.
# Quoted as in the C locale: how %q writes a non-ASCII word depends on the locale, and a resume
# under another one must still find them the same.
options_text=""
if ((${#options[@]})); then options_text=$(LC_ALL=C printf '%q ' "${options[@]}"); fi
options_file="$outdir/sweep.options"
if ((resume)); then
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
if ((skipped == 1)); then echo "sweep: 1 snapshot already has sound results" >&2; fi
if ((skipped > 1)); then echo "sweep: $skipped snapshots already have sound results" >&2; fi
if ((${#names[@]} == 0)); then
  echo "sweep.sh: nothing to run in $corpus" >&2
  exit 0
fi
# From here on SIGINT, SIGTERM and SIGHUP stop the sweep instead of ending the script at once,
# which would leave parallel running its jobs with nobody to report on them.
stop_signal=""
parallel_pid=""
# shellcheck disable=SC2317 # run by the traps below
stop() {
  if [[ -n "$stop_signal" ]]; then return; fi
  stop_signal=$1
  # parallel ends its running jobs (--termseq) and exits on SIGINT at any time; a SIGTERM is lost
  # while it starts up, and SIGHUP lets the running jobs go on to their end.
  if [[ -n "$parallel_pid" ]]; then kill -INT "$parallel_pid" 2>/dev/null || true; fi
}
trap 'stop INT' INT
trap 'stop TERM' TERM
trap 'stop HUP' HUP

printf '%s' "$options_text" >"$options_file.$$.tmp" && mv -f "$options_file.$$.tmp" "$options_file"

# Earlier outputs of the snapshots about to run go first, so that a failed run never leaves an
# earlier run's results looking finished.
for name in "${names[@]}"; do
  rm -f "$outdir/${name%.json}".{json,stdout,stderr,status}
done

# One job: kro-tests on the snapshot {} with its outputs named after it ({/.}) in the current
# folder, which is OUTDIR locally and a scratch folder on another machine. NAME.status is written
# last: a job stopped before its end has none.
quoted_program=$(printf '%q' "$program")
quoted_options=""
if ((${#options[@]})); then quoted_options=$(printf ' %q' "${options[@]}"); fi
# kro-tests' standard error is taken in memory first: on a full disk, where NAME.stderr cannot
# be written, it goes to the sweep's own standard error instead of being lost.
job="err=\$($quoted_program {} --json {/.}.json$quoted_options 2>&1 >{/.}.stdout);"
job+=' status=$?; { printf "%s" "$err" >{/.}.stderr; } 2>/dev/null || printf "%s\n" "$err" >&2;'
job+=' { echo $status >{/.}.status; } 2>/dev/null || echo "{/.}: kro-tests exit status $status" >&2;'
job+=' exit $status'

# Every sweep into OUTDIR appends to its job log, and parallel writes the header line only into a
# log it starts afresh: a log without one at the top (a new log, or one of an older sweep) gets
# it here, above the lines of the earlier runs.
joblog=$outdir/jobs.log
joblog_header=$'Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand'
first_line=""
if [[ -s "$joblog" ]]; then IFS= read -r first_line <"$joblog" || true; fi
if [[ "$first_line" != "$joblog_header" ]]; then
  { echo "$joblog_header"; grep -v -x -F "$joblog_header" "$joblog" 2>/dev/null || true; } >"$joblog.$$.tmp"
  mv -f "$joblog.$$.tmp" "$joblog"
fi

# A stopped job gets SIGTERM, on which kro-tests removes its temporary files and ends; SIGKILL
# only if it is still there 2 seconds later.
parallel_options=(--will-cite --halt never --joblog "+$joblog" --termseq "TERM,2000,KILL,25")
if [[ -n "$jobs" ]]; then parallel_options+=(--jobs "$jobs"); fi
# parallel's own messages (a host it cannot reach, a file it cannot copy back) go to the caller.
if [[ -n "$hosts" ]]; then
  if [[ -n "$remote_shell" ]]; then parallel_options+=(--ssh "$remote_shell"); fi
  # Inputs are paths relative to the corpus' parent, so the snapshot lands in a folder of the
  # same name in the job's scratch folder (--workdir ...), apart from the outputs, which come
  # back into OUTDIR (the part of a --return path after /./ is the path on the other machine).
  # NAME.status comes back last.
  parallel_options+=(--sshloginfile "$hosts" --workdir ... --transferfile {}
    --return "$outdir/./{/.}.json" --return "$outdir/./{/.}.stdout"
    --return "$outdir/./{/.}.stderr" --return "$outdir/./{/.}.status" --cleanup)
  inputs=("${names[@]/#/${corpus##*/}/}")
  cd "$corpus/.."
else
  inputs=("${names[@]/#/$corpus/}")
  cd "$outdir"
fi

# A script started with SIGHUP or SIGINT ignored (under nohup, or as a background command of
# another script) cannot trap them, yet parallel would act on them all the same and leave the
# sweep half done: it then runs in a session of its own, which neither the terminal's hang-up
# nor a signal to the script's process group reaches, as its caller asked. The script's other
# signals still stop it through the traps above.
isolate=()
ignored=$(awk '/^SigIgn:/ { print $2 }' "/proc/$$/status" 2>/dev/null || true)
if [[ "$ignored" =~ ^[0-9a-fA-F]+$ ]] && (((16#$ignored) & 3)); then isolate=(setsid); fi

# parallel runs in the background so that the traps run while it does; a background command of
# a script starts with SIGINT ignored, which would lose the stop() of parallel's first moments.
if [[ -z "$stop_signal" ]]; then
  if ((${#names[@]} == 1)); then
    echo "sweep: 1 snapshot of $corpus into $outdir" >&2
  else
    echo "sweep: ${#names[@]} snapshots of $corpus into $outdir" >&2
  fi
  if [[ -n "$hosts" ]]; then
    # A failed snapshot has no results file to copy back; rsync's complaint about that says
    # nothing the failure list below does not.
    (trap - INT && exec "${isolate[@]}" parallel "${parallel_options[@]}" "$job" ::: "${inputs[@]}") 2> >(
      grep -v -e '^rsync: \[sender\] link_stat ".*\.json" failed: No such file' \
        -e '^rsync error: some files/attrs were not transferred' >&2
    ) &
  else
    (trap - INT && exec "${isolate[@]}" parallel "${parallel_options[@]}" "$job" ::: "${inputs[@]}") &
  fi
  parallel_pid=$!
  # A signal between the start and the line above found no parallel to stop.
  if [[ -n "$stop_signal" ]]; then kill -INT "$parallel_pid" 2>/dev/null || true; fi
  # A trapped signal ends the wait early; parallel is then waited for until its jobs are gone.
  while kill -0 "$parallel_pid" 2>/dev/null; do wait "$parallel_pid" || true; done
fi
signal=$stop_signal

# Ends the script by the signal $1 itself, so that a calling shell sees the interruption too (a
# loop of sweeps stops on Ctrl-C) and the status is 128 + its number.
end_by() {
  trap - "$1"
  kill -s "$1" "$$"
  exit $((128 + $(kill -l "$1")))
}

# A failed snapshot: its exit status and the first line of its standard error.
report_failure() {
  local name=$1 stem=${1%.json} status first=""
  status="no status: the job did not run to the end (see jobs.log)"
  if [[ -s "$outdir/$stem.status" ]]; then status="exit status $(<"$outdir/$stem.status")"; fi
  if [[ -f "$outdir/$stem.stderr" ]]; then first=$(grep -m 1 -v '^[[:space:]]*$' "$outdir/$stem.stderr" || true); fi
  echo "FAILED $name: $status${first:+: $first}"
}

if [[ -z "$signal" ]]; then
  # The verdict comes from the files, not from parallel's exit status: a snapshot without results
  # failed, whether kro-tests failed or its job never ran.
  failed=0
  for name in "${names[@]}"; do
    if [[ -f "$outdir/$name" ]]; then continue; fi
    failed=$((failed + 1))
    report_failure "$name"
  done
  echo "sweep: $((${#names[@]} - failed)) of ${#names[@]} snapshots finished, $failed failed" >&2
  # A signal that came after parallel's end, while the report was made.
  if [[ -n "$stop_signal" ]]; then end_by "$stop_signal"; fi
  if ((failed)); then exit 1; fi
  exit 0
fi

# Stopped: a job that wrote its NAME.status ran to the end and is judged as above; any other
# output is of a job stopped on the way (a results file too, if kro-tests had just written it
# when the job was stopped) and goes, so that nothing looks finished that is not.
finished=0
failed=0
stopped=0
not_started=0
for name in "${names[@]}"; do
  stem=${name%.json}
  status=""
  if [[ -f "$outdir/$stem.status" ]]; then status=$(<"$outdir/$stem.status"); fi
  if [[ "$status" =~ ^[0-9]+$ ]]; then
    if [[ -f "$outdir/$name" ]]; then
      finished=$((finished + 1))
    else
      failed=$((failed + 1))
      report_failure "$name"
    fi
  else
    # Its earlier outputs went before parallel started: any output is this run's.
    outputs=0
    for path in "$outdir/$stem".{json,stdout,stderr,status}; do
      if [[ -e "$path" || -L "$path" ]]; then outputs=$((outputs + 1)); fi
    done
    if ((outputs)); then
      stopped=$((stopped + 1))
      rm -f "$outdir/$stem".{json,stdout,stderr,status}
    else
      not_started=$((not_started + 1))
    fi
  fi
done
summary="sweep: interrupted by SIG$signal: $finished of ${#names[@]} snapshots finished, $failed failed"
if [[ -n "$hosts" ]]; then
  # A job on another machine sends its outputs back only at its end: one stopped on the way
  # leaves nothing here to tell it from one that never started.
  summary+=", $((stopped + not_started)) stopped or not started"
else
  summary+=", $stopped stopped, $not_started not started"
fi
echo "$summary" >&2
end_by "$signal"
