#!/usr/bin/env bash
# Runs kro-tests --json on every snapshot (*.json) of a corpus folder with GNU parallel, on the
# local cores or over the machines of an ssh-login file, one results file per snapshot.
#
#   scripts/sweep.sh [--hosts FILE] [--jobs N] [--resume] CORPUS OUTDIR [-- KRO_TESTS_OPTIONS]
#   scripts/sweep.sh --baseline OTHER_KRO_TESTS [--hosts FILE] [--jobs N] [--resume] CORPUS OUTDIR [-- KRO_TESTS_OPTIONS]
#
#   scripts/sweep.sh corpus/ base/ -- --warmup 2 --iterations 20
#   scripts/sweep.sh --hosts machines.txt corpus/ new/ -- --warmup 2 --iterations 20
#   scripts/sweep.sh --jobs 1 --baseline old/kro-tests corpus/ out/ -- --warmup 2 --iterations 20
#   kro-compare out/base out/new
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
#
# --baseline OTHER_KRO_TESTS compares two programs, OTHER_KRO_TESTS (the base, before a change)
# and the kro-tests above (the new one), with drift between runs on one machine taken out: one
# job per snapshot runs both, back to back, the one whose turn it is first (base first for the
# 1st, 3rd, ... snapshot of the corpus in byte order, new first for the 2nd, 4th, ...), into
# OUTDIR/base and OUTDIR/new, ready for `kro-compare OUTDIR/base OUTDIR/new`. A slower or faster
# spell of the machine then hits both sides of a snapshot alike instead of one side only. Each
# side's folder gets the files above per snapshot and NAME.order (base-first or new-first); OUTDIR
# gets the marker file `interleaved`, jobs.log (a line per snapshot) and sweep.options. --jobs N
# runs N snapshots' pairs at a time, never the two runs of one pair together; --jobs 1 gives the
# cleanest comparison, with nothing else of the sweep running beside either run. A snapshot
# counts as finished only when both sides are; --resume runs again every snapshot of which
# either side is not sound, and a stopped snapshot keeps neither side. OTHER_KRO_TESTS is made
# absolute and checked like $KRO_TESTS; with --hosts it is the name or path on the other
# machines, where it must be installed, and is not checked here.
set -euo pipefail

usage() {
  # Asked for (usage 0) it goes to stdout; after a usage error to stderr, with status 2.
  local text="usage: scripts/sweep.sh [--hosts FILE] [--jobs N] [--resume] CORPUS OUTDIR [-- KRO_TESTS_OPTIONS]"
  text+=$'\n       scripts/sweep.sh --baseline OTHER_KRO_TESTS [--hosts FILE] [--jobs N] [--resume] CORPUS OUTDIR [-- KRO_TESTS_OPTIONS]'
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
baseline=""
interleave=0
positional=()
while (($#)); do
  case "$1" in
    --baseline) (($# >= 2)) || usage; baseline=$2; interleave=1; shift 2 ;;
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
if ((interleave)) && [[ -z "$baseline" ]]; then
  echo "sweep.sh: --baseline takes the base program, got ''" >&2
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
# variable $1 (or the option $1 when $3 is "option"); or, when it cannot be run, a message naming
# both and status 1. Checked once here, rather than found missing by every job.
runnable() {
  local found=$2 problem="" given="$1=$2"
  if [[ "${3:-}" == option ]]; then given="$1 $2"; fi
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
    echo "sweep.sh: cannot run $given: $problem" >&2
    return 1
  fi
  realpath -- "$found"
}

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
# The base program, like KRO_TESTS: with --hosts the other machines' name or path, otherwise
# checked here before anything is built.
if ((interleave)) && [[ -z "$hosts" ]]; then
  baseline=$(runnable --baseline "$baseline" option) || exit 2
fi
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
# With --baseline the results go into a folder per side.
sides=()
if ((interleave)); then
  sides=(base new)
  for side in "${sides[@]}"; do
    if [[ "$corpus" == "$(realpath -m -- "$outdir/$side")" ]]; then
      echo "sweep.sh: OUTDIR/$side must not be the corpus folder: results are named like the snapshots" >&2
      exit 2
    fi
  done
  mkdir -p "$outdir/base" "$outdir/new"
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
# older writer) or one of a failed run is run again. $1 is the folder, $2 the snapshot's name.
sound() {
  local stem=${2%.json}
  [[ -f "$1/$2" && "$(cat "$1/$stem.status" 2>/dev/null)" == 0 ]] &&
    "$checker" "$1/$2" "$1/$2" >/dev/null 2>&1
}
# With --baseline, a snapshot is resumed only when both sides are sound and were taken together
# (their order is recorded): half a pair is no comparison.
finished() {
  local side
  if ((interleave)); then
    for side in "${sides[@]}"; do
      [[ -f "$outdir/$side/${1%.json}.order" ]] && sound "$outdir/$side" "$1" || return 1
    done
    return 0
  fi
  sound "$outdir" "$1"
}

# Snapshot names in byte order, so that job numbers and the failure list do not depend on the
# file system's order.
# With --baseline, which side of a snapshot goes first follows its place among all of them, so
# that a resumed sweep runs each pair in the order a fresh one would.
names=()
orders=()
skipped=0
place=0
while IFS= read -r -d '' path; do
  name=${path##*/}
  place=$((place + 1))
  if ((resume)) && finished "$name"; then
    skipped=$((skipped + 1))
    continue
  fi
  names+=("$name")
  if ((place % 2)); then orders+=(base-first); else orders+=(new-first); fi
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
# The mark that OUTDIR/base and OUTDIR/new were taken interleaved, for whoever compares them.
if ((interleave)); then
  marker="base and new were taken interleaved: each snapshot's two runs back to back in one job,"
  marker+=" which side first alternating (NAME.order in each folder)"
  echo "$marker" >"$outdir/interleaved.$$.tmp" && mv -f "$outdir/interleaved.$$.tmp" "$outdir/interleaved"
fi

# Earlier outputs of the snapshots about to run go first, so that a failed run never leaves an
# earlier run's results looking finished.
for name in "${names[@]}"; do
  if ((interleave)); then
    rm -f "$outdir"/{base,new}/"${name%.json}".{json,stdout,stderr,status,order}
  else
    rm -f "$outdir/${name%.json}".{json,stdout,stderr,status}
  fi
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
# With --baseline, one job runs a snapshot ({1}) with both programs in turn, in the order {2}
# names, each side as above into its folder ("$2"; a snapshot name stays outside the double
# quotes, where parallel quotes it); both orders are written before either run, and the job's
# status is the last failed side's. The second side's NAME.status is the pair's last file.
if ((interleave)); then
  quoted_baseline=$(printf '%q' "$baseline")
  job="side() { err=\$(\"\$1\" {1} --json \"\$2\"/{1/.}.json$quoted_options 2>&1 >\"\$2\"/{1/.}.stdout);"
  job+=' status=$?; { printf "%s" "$err" >"$2"/{1/.}.stderr; } 2>/dev/null || printf "%s\n" "$err" >&2;'
  job+=' { echo $status >"$2"/{1/.}.status; } 2>/dev/null || echo "$2/{1/.}: kro-tests exit status $status" >&2;'
  job+=' [ $status = 0 ] || failed=$status; };'
  job+=' failed=0; mkdir -p base new && echo {2} >base/{1/.}.order && echo {2} >new/{1/.}.order || exit 1;'
  job+=" if [ {2} = base-first ]; then side $quoted_baseline base; side $quoted_program new;"
  job+=" else side $quoted_program new; side $quoted_baseline base; fi;"
  job+=' exit $failed'
fi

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
  if ((interleave)); then
    parallel_options+=(--sshloginfile "$hosts" --workdir ... --transferfile '{1}')
    for kind in order json stdout stderr; do
      parallel_options+=(--return "$outdir/./base/{1/.}.$kind" --return "$outdir/./new/{1/.}.$kind")
    done
    parallel_options+=(--return "$outdir/./base/{1/.}.status" --return "$outdir/./new/{1/.}.status" --cleanup)
  else
    parallel_options+=(--sshloginfile "$hosts" --workdir ... --transferfile {}
      --return "$outdir/./{/.}.json" --return "$outdir/./{/.}.stdout"
      --return "$outdir/./{/.}.stderr" --return "$outdir/./{/.}.status" --cleanup)
  fi
  inputs=("${names[@]/#/${corpus##*/}/}")
  cd "$corpus/.."
else
  inputs=("${names[@]/#/$corpus/}")
  cd "$outdir"
fi
# The snapshots, and with --baseline each one's order beside it.
arguments=(::: "${inputs[@]}")
if ((interleave)); then arguments+=(:::+ "${orders[@]}"); fi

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
  if ((interleave)); then
    count="${#names[@]} snapshots"
    if ((${#names[@]} == 1)); then count="1 snapshot"; fi
    echo "sweep: $count of $corpus, each with both programs in turn, into $outdir/base and $outdir/new" >&2
  elif ((${#names[@]} == 1)); then
    echo "sweep: 1 snapshot of $corpus into $outdir" >&2
  else
    echo "sweep: ${#names[@]} snapshots of $corpus into $outdir" >&2
  fi
  if [[ -n "$hosts" ]]; then
    # A failed snapshot has no results file to copy back; rsync's complaint about that says
    # nothing the failure list below does not.
    (trap - INT && exec "${isolate[@]}" parallel "${parallel_options[@]}" "$job" "${arguments[@]}") 2> >(
      grep -v -e '^rsync: \[sender\] link_stat ".*\.json" failed: No such file' \
        -e '^rsync error: some files/attrs were not transferred' >&2
    ) &
  else
    (trap - INT && exec "${isolate[@]}" parallel "${parallel_options[@]}" "$job" "${arguments[@]}") &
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

# The folders a snapshot's outputs go to, and their kinds: with --baseline a folder per side,
# and the order record in each.
folders=("$outdir")
kinds=(json stdout stderr status)
if ((interleave)); then
  folders=("$outdir/base" "$outdir/new")
  kinds+=(order)
fi

# A failed snapshot: its exit status and the first line of its standard error in the folder $2
# (with --baseline, named as side/NAME.json).
report_failure() {
  local name=$1 dir=$2 stem=${1%.json} status first=""
  if [[ "$dir" != "$outdir" ]]; then name=${dir##*/}/$name; fi
  status="no status: the job did not run to the end (see jobs.log)"
  if [[ -s "$dir/$stem.status" ]]; then status="exit status $(<"$dir/$stem.status")"; fi
  if [[ -f "$dir/$stem.stderr" ]]; then first=$(grep -m 1 -v '^[[:space:]]*$' "$dir/$stem.stderr" || true); fi
  echo "FAILED $name: $status${first:+: $first}"
}

# Whether the snapshot $1 has results in every folder; if not, each folder without is listed.
judge() {
  local folder missing=0
  for folder in "${folders[@]}"; do
    if [[ -f "$folder/$1" ]]; then continue; fi
    missing=1
    report_failure "$1" "$folder"
  done
  return $missing
}

if [[ -z "$signal" ]]; then
  # The verdict comes from the files, not from parallel's exit status: a snapshot without results
  # failed, whether kro-tests failed or its job never ran.
  failed=0
  for name in "${names[@]}"; do
    if judge "$name"; then continue; fi
    failed=$((failed + 1))
  done
  echo "sweep: $((${#names[@]} - failed)) of ${#names[@]} snapshots finished, $failed failed" >&2
  # A signal that came after parallel's end, while the report was made.
  if [[ -n "$stop_signal" ]]; then end_by "$stop_signal"; fi
  if ((failed)); then exit 1; fi
  exit 0
fi

# Stopped: a job that wrote its NAME.status (with --baseline, both sides') ran to the end and is
# judged as above; any other output is of a job stopped on the way (a results file too, if
# kro-tests had just written it when the job was stopped; with --baseline, the side that ran
# before too) and goes, so that nothing looks finished that is not.
finished=0
failed=0
stopped=0
not_started=0
for name in "${names[@]}"; do
  stem=${name%.json}
  ran=1
  for folder in "${folders[@]}"; do
    status=""
    if [[ -f "$folder/$stem.status" ]]; then status=$(<"$folder/$stem.status"); fi
    if [[ ! "$status" =~ ^[0-9]+$ ]]; then ran=0; fi
  done
  if ((ran)); then
    if judge "$name"; then
      finished=$((finished + 1))
    else
      failed=$((failed + 1))
    fi
  else
    # Its earlier outputs went before parallel started: any output is this run's.
    outputs=0
    for folder in "${folders[@]}"; do
      for kind in "${kinds[@]}"; do
        path=$folder/$stem.$kind
        if [[ -e "$path" || -L "$path" ]]; then outputs=$((outputs + 1)); fi
      done
    done
    if ((outputs)); then
      stopped=$((stopped + 1))
      for folder in "${folders[@]}"; do
        for kind in "${kinds[@]}"; do rm -f "$folder/$stem.$kind"; done
      done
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
