#!/usr/bin/env bash
# Scaling study of the scheduler: generates one phase of a kro-snapshot-gen pattern on the
# 1472-tile card for each size, runs the release kro-tests on it, and prints a table of the report
# figures with the fitted growth exponents of the scheduling and validation times (least-squares
# slope of log time over log transfers).
#
#   scripts/scaling.sh                          # random-mixed, 1000 to 64000 transfers
#   scripts/scaling.sh --large                  # the same up to 256000 transfers
#   scripts/scaling.sh 500 1000 2000            # other sizes
#   scripts/scaling.sh --pattern all-to-all --plot all-to-all.svg
#
# Per size: `--warmup 1 --iterations 3` for the warm figures, and a separate process with
# `--warmup 0 --iterations 1` for the cold first run (fresh process, caches and allocator).
# A size is a transfer count. Patterns sized by --group or --grid get the group or square grid
# whose transfer count first reaches it: all-to-all a group of K tiles with K(K-1) transfers,
# gather K tiles with K-1, halo an S x S grid with 4S(S-1); sizes beyond what the card holds
# (gather 1471, halo 5624 transfers) are listed as such and skipped. broadcast sends from tile 0
# to a group of 16 tiles, so that a size stays a transfer count rather than 1471 times one.
#
# A size whose run fails is reported as such and left out of the fit; the script goes on with
# the next size and exits with status 1 at the end. --plot FILE.svg draws both times against
# transfers on log-log axes with the fitted lines (gnuplot).
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

usage() {
  # Asked for (usage 0) it goes to stdout; after a usage error to stderr, with status 2.
  local text="usage: scripts/scaling.sh [--pattern PATTERN] [--large] [--plot FILE.svg] [SIZES...]"
  if ((${1:-2} == 0)); then
    echo "$text"
    exit 0
  fi
  echo "$text" >&2
  exit 2
}

pattern=random-mixed
large=0
plot=""
sizes=()
while (($#)); do
  case "$1" in
    --pattern) (($# >= 2)) || usage; pattern=$2; shift 2 ;;
    --large) large=1; shift ;;
    --plot) (($# >= 2)) || usage; plot=$2; shift 2 ;;
    -h | --help) usage 0 ;;
    -*) echo "scaling.sh: unknown option $1" >&2; usage ;;
    *)
      [[ "$1" =~ ^[1-9][0-9]*$ ]] || { echo "scaling.sh: a size is a positive number, got '$1'" >&2; exit 2; }
      sizes+=("$1"); shift ;;
  esac
done
case "$pattern" in
  random-mixed | pair-friendly | broadcast | all-to-all | gather | halo) ;;
  *) echo "scaling.sh: unknown pattern '$pattern'" >&2; usage ;;
esac
if ((${#sizes[@]} == 0)); then sizes=(1000 2000 4000 8000 16000 32000 64000); fi
if ((large)); then sizes+=(128000 256000); fi
tiles=1472
seed=1
warmup=1
iterations=3

{
  scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target exchange_schedule_bench kro_snapshot_gen
} >&2
generator=build/release/kro_snapshot_gen/kro-snapshot-gen
benchmark=build/release/exchange_schedule_bench/kro-tests

# The plot's file is checked before anything is measured: a temporary file beside its target
# (links followed, a dangling one too) is made now and renamed over the target only when the
# picture is whole. The path never reaches gnuplot: the picture comes from its standard output.
plot_target=""
plot_temporary=""
if [[ -n "$plot" ]]; then
  plot_target=$(cd "$caller" && realpath -m -- "$plot")
  if [[ -d "$plot_target" ]]; then
    echo "scaling.sh: cannot write the plot $plot: it is a folder" >&2
    exit 2
  fi
  if ! plot_temporary=$(mktemp -p "$(dirname -- "$plot_target")" \
    ".$(basename -- "$plot_target" | cut -c1-200).XXXXXX.tmp" 2>"/dev/null"); then
    echo "scaling.sh: cannot write the plot $plot: its folder takes no new file" >&2
    exit 2
  fi
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; if [[ -n "$plot_temporary" ]]; then rm -f -- "$plot_temporary"; fi' EXIT
# Signals end the script through its EXIT trap, so that no temporary file stays behind.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The value of KEY in a report line.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }

# The generator's size options for SIZE transfers, or nothing when the card cannot hold them.
size_options() {
  local n=$1 k s
  case "$pattern" in
    random-mixed | pair-friendly) echo "--transfers $n" ;;
    broadcast) echo "--transfers $n --group 16" ;;
    all-to-all)
      k=2
      while ((k * (k - 1) < n)); do k=$((k + 1)); done
      ((k <= tiles)) && echo "--group $k" ;;
    gather) ((n + 1 <= tiles)) && echo "--group $((n + 1))" ;;
    halo)
      s=2
      while ((4 * s * (s - 1) < n)); do s=$((s + 1)); done
      ((s * s <= tiles)) && echo "--grid ${s}x$s" ;;
  esac
  return 0
}

# x y pairs on standard input: "slope intercept count" of the least-squares line of log y over
# log x.
fit_line() {
  awk '{ x = log($1); y = log($2); n++; sx += x; sy += y; sxx += x * x; sxy += x * y }
    END {
      if (n < 2) exit
      slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
      printf "%.6f %.6f %d\n", slope, (sy - slope * sx) / n, n
    }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

echo "$pattern phases on $tiles tiles, seed $seed, --warmup $warmup --iterations $iterations;" \
  "cold: a separate run with --warmup 0 --iterations 1"
echo
echo "| size | transfers | horizonCycles | endpointLowerBoundCycles | scheduleCodegenMedianMs | validationMedianMs | codegen/validation | coldFirstRunMs | cold/warm |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
: >"$scratch/points"
failed=0
for n in "${sizes[@]}"; do
  options=$(size_options "$n")
  if [[ -z "$options" ]]; then
    echo "| $n | beyond the $tiles-tile card for $pattern | | | | | | | |"
    continue
  fi
  snapshot="$scratch/phase_$n.json"
  # shellcheck disable=SC2086 # the size options are words
  if ! "$generator" --pattern "$pattern" $options --seed "$seed" --output "$snapshot" \
    2>"$scratch/error"; then
    echo "| $n | generation failed ($options): $(head -n 1 "$scratch/error") | | | | | | | |"
    failed=1
    continue
  fi
  if ! "$benchmark" "$snapshot" --warmup "$warmup" --iterations "$iterations" \
    >"$scratch/out" 2>"$scratch/error" ||
    ! "$benchmark" "$snapshot" --warmup 0 --iterations 1 >"$scratch/cold" 2>>"$scratch/error"; then
    echo "| $n | kro-tests failed: $(grep -v '^$' "$scratch/error" | tr '\n' ' ') | | | | | | | |"
    failed=1
    continue
  fi
  line=$(grep ' invariants=PASS$' "$scratch/out")
  cold=$(field scheduleCodegenMedianMs "$(grep ' invariants=PASS$' "$scratch/cold")")
  transfers=$(field transfers "$line")
  median=$(field scheduleCodegenMedianMs "$line")
  validation=$(field validationMedianMs "$line")
  echo "| $n | $transfers | $(field horizonCycles "$line")" \
    "| $(field endpointLowerBoundCycles "$line") | $median | $validation" \
    "| $(ratio "$median" "$validation") | $cold | $(ratio "$cold" "$median") |"
  echo "$transfers $median $validation" >>"$scratch/points"
done

echo
read -r schedule_slope schedule_intercept count < <(awk '$2 > 0 { print $1, $2 }' "$scratch/points" | fit_line) || true
read -r validation_slope validation_intercept _ < <(awk '$3 > 0 { print $1, $3 }' "$scratch/points" | fit_line) || true
if [[ -n "${schedule_slope:-}" ]]; then
  printf 'scheduleCodegenMedianMs grows as transfers^%.2f (least-squares fit over %d sizes)\n' \
    "$schedule_slope" "$count"
  if [[ -n "${validation_slope:-}" ]]; then
    printf 'validationMedianMs grows as transfers^%.2f\n' "$validation_slope"
  fi
else
  echo "fewer than two sizes ran: no growth exponent"
fi

if [[ -n "$plot" ]]; then
  if [[ -z "${schedule_slope:-}" || -z "${validation_slope:-}" ]]; then
    echo "scaling.sh: fewer than two sizes ran: no plot" >&2
    exit 1
  fi
  if ! gnuplot >"$plot_temporary" <<GNUPLOT; then
set terminal svg size 720,480 dynamic noenhanced font 'sans,11' background '#ffffff'
set title '$pattern phases on $tiles tiles: median time per run (--warmup $warmup --iterations $iterations)'
set logscale xy 10
set xlabel 'transfers'
set ylabel 'milliseconds'
set grid xtics ytics
set xrange [$(awk 'NR == 1 || $1 < m { m = $1 } END { print m / 1.5 }' "$scratch/points"):$(awk '$1 > m { m = $1 } END { print m * 1.5 }' "$scratch/points")]
set key top left
set format x '%.0f'
schedule(x) = exp($schedule_intercept) * x**$schedule_slope
validation(x) = exp($validation_intercept) * x**$validation_slope
plot '$scratch/points' using 1:2 with points pointtype 7 pointsize 0.8 linecolor rgb '#1f77b4' title 'scheduleCodegenMedianMs', \
     schedule(x) with lines linecolor rgb '#1f77b4' title sprintf('fit: transfers^%.2f', $schedule_slope), \
     '$scratch/points' using 1:3 with points pointtype 5 pointsize 0.8 linecolor rgb '#d62728' title 'validationMedianMs', \
     validation(x) with lines linecolor rgb '#d62728' title sprintf('fit: transfers^%.2f', $validation_slope)
unset output
GNUPLOT
    echo "scaling.sh: gnuplot could not draw $plot" >&2
    exit 1
  fi
  # gnuplot ends with status 0 after a failed write (a full disk): the picture must be whole.
  if [[ "$(tail -c 64 -- "$plot_temporary" | tr -d ' \n')" != *"</svg>" ]]; then
    echo "scaling.sh: the plot $plot is not whole ($(wc -c <"$plot_temporary") bytes written): no space left?" >&2
    exit 1
  fi
  if [[ -e "$plot_target" && ! -f "$plot_target" ]]; then
    # A FIFO or a device is written in place, as the programs write one.
    cat -- "$plot_temporary" >"$plot_target"
  else
    # A replaced file keeps its mode; the picture is on disk before its name is.
    if [[ -f "$plot_target" ]]; then chmod --reference="$plot_target" -- "$plot_temporary"; fi
    sync -- "$plot_temporary"
    mv -f -- "$plot_temporary" "$plot_target"
    plot_temporary=""
    sync -- "$(dirname -- "$plot_target")" 2>/dev/null || true
  fi
  echo "plot: $plot" >&2
fi
exit "$failed"
