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
#   scripts/scaling.sh --threads 2              # every kro-tests run with --threads 2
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
# transfers on log-log axes with the fitted lines (gnuplot), ticks labelled at 1, 2 and 5 times
# the powers of ten.
#
# The programs run are $KRO_TESTS and $KRO_SNAPSHOT_GEN when set (a path is taken from the folder
# the script was started from, a bare name from PATH); otherwise the release build, built first.
# Numbers are read and written with a '.' in every locale.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

# awk reads the report figures and writes the ratios, the fit and the plot's ranges, which bash's
# printf and gnuplot read back: under a decimal-comma locale awk takes "5.780" for 5 and writes
# "5,42", which gnuplot refuses. So every tool runs with C numerics. LC_ALL would override
# LC_NUMERIC: its value goes to the other categories instead, so that messages keep their language.
if [[ -n "${LC_ALL:-}" ]]; then
  for category in LC_CTYPE LC_COLLATE LC_MESSAGES LC_MONETARY LC_TIME LC_PAPER LC_NAME \
    LC_ADDRESS LC_TELEPHONE LC_MEASUREMENT LC_IDENTIFICATION; do
    export "$category=$LC_ALL"
  done
  unset LC_ALL
fi
export LC_NUMERIC=C

usage() {
  # Asked for (usage 0) it goes to stdout; after a usage error to stderr, with status 2.
  local text="usage: scripts/scaling.sh [--pattern PATTERN] [--large] [--plot FILE.svg] [--threads N] [SIZES...]"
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
threads=()
sizes=()
while (($#)); do
  case "$1" in
    --pattern) (($# >= 2)) || usage; pattern=$2; shift 2 ;;
    --large) large=1; shift ;;
    --plot) (($# >= 2)) || usage; plot=$2; shift 2 ;;
    --threads)
      (($# >= 2)) || usage
      [[ "$2" =~ ^[0-9]+$ ]] || { echo "scaling.sh: --threads takes a number, got '$2'" >&2; exit 2; }
      threads=(--threads "$2"); shift 2 ;;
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

scratch=""
plot_target=""
plot_temporary=""
trap 'if [[ -n "$scratch" ]]; then rm -rf -- "$scratch"; fi
  if [[ -n "$plot_temporary" ]]; then rm -f -- "$plot_temporary"; fi' EXIT
# Signals end the script through its EXIT trap, so that no temporary file stays behind.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The plot's file is checked before anything is built or measured: a temporary file beside its
# target (links followed, a dangling one too) is made now and renamed over the target only when
# the picture is whole. The path never reaches gnuplot: the picture comes from its standard output.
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

# A program given in the environment as VARIABLE: a path from the folder the script was started
# from (this script runs in the repository root), a bare name from PATH. One that cannot run
# would fail every size alike, so it is refused before anything runs.
given_program() {
  local program=${!1}
  if [[ "$program" == */* ]]; then program=$(cd "$caller" && realpath -m -- "$program"); fi
  if ! command -v -- "$program" >/dev/null; then
    echo "scaling.sh: cannot run $1=${!1}: no such program" >&2
    exit 2
  fi
  echo "$program"
}
targets=()
if [[ -n "${KRO_SNAPSHOT_GEN:-}" ]]; then
  generator=$(given_program KRO_SNAPSHOT_GEN)
else
  generator=build/release/kro_snapshot_gen/kro-snapshot-gen
  targets+=(kro_snapshot_gen)
fi
if [[ -n "${KRO_TESTS:-}" ]]; then
  benchmark=$(given_program KRO_TESTS)
else
  benchmark=build/release/exchange_schedule_bench/kro-tests
  targets+=(exchange_schedule_bench)
fi
{
  scripts/install-deps.sh
  if ((${#targets[@]})); then
    cmake --preset release >/dev/null
    cmake --build --preset release --target "${targets[@]}"
  fi
} >&2

scratch=$(mktemp -d)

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
# log x; nothing without two different x (sizes of a group or grid pattern can share a transfer
# count), where the slope would be 0/0.
fit_line() {
  awk '{ x = log($1); y = log($2); n++; sx += x; sy += y; sxx += x * x; sxy += x * y }
    n == 1 { first = $1 } $1 != first { spread = 1 }
    END {
      if (!spread) exit
      slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
      printf "%.6f %.6f %d\n", slope, (sy - slope * sx) / n, n
    }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

# The tick list of a log axis from LOW to HIGH: labels at 1, 2 and 5 times the powers of ten, the
# other whole multiples as minor ticks. gnuplot's own choice labels only the powers of ten, which
# leaves one label or none on a range such as 500 to 4,000. A range that holds fewer than three
# such labels gets one at every whole multiple; one over more than six decades only the powers.
# A range that is not positive and finite (the decades would never end) keeps gnuplot's ticks.
log_tics() {
  awk -v low="$1" -v high="$2" '
    # By its text: some awks take a NaN as equal to anything.
    function finite(v) { return sprintf("%.6g", v) ~ /^-?[0-9.]+(e[-+][0-9]+)?$/ }
    function label(v) { return v >= 1 ? sprintf("%.0f", v) : sprintf("%.6g", v) }
    function labelled(m) { return index(" " major " ", " " m " ") > 0 }
    function count(   e, m, v, n) {
      n = 0
      for (e = first; e <= last; e++)
        for (m = 1; m <= 9; m++) {
          v = m * 10 ^ e
          if (v >= low && v <= high && labelled(m)) n++
        }
      return n
    }
    BEGIN {
      if (!(finite(low) && finite(high) && low > 0 && high >= low)) { print "autofreq"; exit }
      # int() truncates towards zero: one decade more on each side covers the range.
      first = int(log(low) / log(10)) - 1
      last = int(log(high) / log(10)) + 1
      major = log(high / low) / log(10) > 6 ? "1" : "1 2 5"
      if (major == "1 2 5" && count() < 3) major = "1 2 3 4 5 6 7 8 9"
      list = ""
      for (e = first; e <= last; e++)
        for (m = 1; m <= 9; m++) {
          v = m * 10 ^ e
          if (v < low || v > high) continue
          if (list != "") list = list ", "
          if (labelled(m)) list = list sprintf("\"%s\" %.10g", label(v), v)
          else list = list sprintf("\"\" %.10g 1", v)
        }
      print "(" list ")"
    }'
}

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
  if ! "$benchmark" "$snapshot" --warmup "$warmup" --iterations "$iterations" "${threads[@]}" \
    >"$scratch/out" 2>"$scratch/error" ||
    ! "$benchmark" "$snapshot" --warmup 0 --iterations 1 "${threads[@]}" >"$scratch/cold" \
      2>>"$scratch/error"; then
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
  echo "fewer than two transfer counts ran: no growth exponent"
fi

if [[ -n "$plot" ]]; then
  if [[ -z "${schedule_slope:-}" || -z "${validation_slope:-}" ]]; then
    echo "scaling.sh: fewer than two transfer counts ran: no plot" >&2
    exit 1
  fi
  # The ranges reach a factor of 1.5 beyond the points; the y range holds the fitted lines too.
  read -r x_low x_high < <(awk 'NR == 1 || $1 < low { low = $1 } $1 > high { high = $1 }
    END { printf "%.10g %.10g\n", low / 1.5, high * 1.5 }' "$scratch/points")
  read -r y_low y_high < <(awk -v x_low="$x_low" -v x_high="$x_high" \
    -v fits="$schedule_intercept $schedule_slope $validation_intercept $validation_slope" '
    function take(y) { if (y > 0) { if (!n++ || y < low) low = y; if (y > high) high = y } }
    { take($2); take($3) }
    END {
      split(fits, f, " ")
      for (i = 1; i <= 3; i += 2) {
        take(exp(f[i] + f[i + 1] * log(x_low)))
        take(exp(f[i] + f[i + 1] * log(x_high)))
      }
      printf "%.10g %.10g\n", low / 1.5, high * 1.5
    }' "$scratch/points")
  # --default-settings: no initialisation file of the user's (a "set decimalsign locale") applies.
  if ! gnuplot --default-settings >"$plot_temporary" <<GNUPLOT; then
set terminal svg size 720,480 dynamic noenhanced font 'sans,11' background '#ffffff'
set title '$pattern phases on $tiles tiles: median time per run (--warmup $warmup --iterations $iterations)'
set logscale xy 10
set xlabel 'transfers'
set ylabel 'milliseconds'
set grid xtics ytics
set xrange [$x_low:$x_high]
set yrange [$y_low:$y_high]
set xtics $(log_tics "$x_low" "$x_high")
set ytics $(log_tics "$y_low" "$y_high")
set key top left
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
