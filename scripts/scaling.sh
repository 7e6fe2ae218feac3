#!/usr/bin/env bash
# Scaling study of the scheduler: generates one random-mixed phase on the 1472-tile card for each
# size (default 1000, 2000, 4000, 8000 and 16000 transfers), runs the release kro-tests on it
# with one warm-up and three timed runs, and prints a table of the report figures and the fitted
# growth exponent of the scheduling time (least-squares slope of log time over log transfers).
#
#   scripts/scaling.sh                 # the default sizes
#   scripts/scaling.sh 500 1000 2000   # other sizes
#
# A size whose run fails is reported as such and left out of the fit; the script goes on with
# the next size and exits with status 1 at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=("$@")
if ((${#sizes[@]} == 0)); then sizes=(1000 2000 4000 8000 16000); fi
seed=1
warmup=1
iterations=3

{
  scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target exchange_schedule_bench kro_snapshot_gen
} >&2
generator=build/release/kro_snapshot_gen/kro_snapshot_gen
benchmark=build/release/exchange_schedule_bench/exchange_schedule_bench

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The value of KEY in a report line.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }

echo "random-mixed phases on 1472 tiles, seed $seed, --warmup $warmup --iterations $iterations"
echo
echo "| transfers | horizonCycles | endpointLowerBoundCycles | scheduleCodegenMedianMs | validationMedianMs |"
echo "|---:|---:|---:|---:|---:|"
fit=()
failed=0
for n in "${sizes[@]}"; do
  snapshot="$scratch/mixed_$n.json"
  if ! "$generator" --transfers "$n" --seed "$seed" --output "$snapshot" 2>"$scratch/error"; then
    echo "| $n | generation failed: $(head -n 1 "$scratch/error") | | | |"
    failed=1
    continue
  fi
  if ! "$benchmark" "$snapshot" --warmup "$warmup" --iterations "$iterations" \
    >"$scratch/out" 2>"$scratch/error"; then
    echo "| $n | kro-tests failed: $(grep -v '^$' "$scratch/error" | tr '\n' ' ') | | | |"
    failed=1
    continue
  fi
  line=$(grep ' invariants=PASS$' "$scratch/out")
  median=$(field scheduleCodegenMedianMs "$line")
  echo "| $(field transfers "$line") | $(field horizonCycles "$line")" \
    "| $(field endpointLowerBoundCycles "$line") | $median" \
    "| $(field validationMedianMs "$line") |"
  fit+=("$n $median")
done

echo
if ((${#fit[@]} >= 2)); then
  printf '%s\n' "${fit[@]}" | awk '
    { x = log($1); y = log($2); n++; sx += x; sy += y; sxx += x * x; sxy += x * y }
    END {
      slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
      printf "scheduleCodegenMedianMs grows as transfers^%.2f (least-squares fit over %d sizes)\n", slope, n
    }'
else
  echo "fewer than two sizes ran: no growth exponent"
fi
exit "$failed"
