#!/usr/bin/env bash
# scripts/scaling.sh on tiny random-mixed phases under a decimal-comma locale (de_DE.UTF-8, made
# with localedef in a scratch folder): the table, its ratios and the growth exponents keep a '.'
# and agree with the measured figures, gnuplot draws the whole picture whatever the user's gnuplot
# initialisation file sets, the log axes label several ticks; programs given by a relative path;
# a --plot path that takes no file and a KRO_TESTS that cannot run are refused before anything
# runs.
#
# KRO_TESTS and KRO_SNAPSHOT_GEN are the built programs (ctest sets them). Exit status 77 (skipped)
# when no decimal-comma locale can be made on this machine.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scaling=$here/../scaling.sh
: "${KRO_TESTS:?the kro-tests to run}" "${KRO_SNAPSHOT_GEN:?the kro-snapshot-gen to run}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Each run chooses its locale alone, whatever the test was started with.
unset LANG LANGUAGE LC_ALL LC_CTYPE LC_NUMERIC LC_COLLATE LC_MESSAGES LC_MONETARY LC_TIME LC_PAPER \
  LC_NAME LC_ADDRESS LC_TELEPHONE LC_MEASUREMENT LC_IDENTIFICATION

# --- the locale: made without root, and used only once it shows a decimal comma ---
export LOCPATH=$scratch/locale
mkdir -p "$LOCPATH"
localedef -i de_DE -f UTF-8 "$LOCPATH/de_DE.UTF-8" >"$scratch/localedef.out" 2>&1
point=$(LC_ALL=de_DE.UTF-8 locale -k decimal_point 2>/dev/null)
if [[ "$point" != 'decimal_point=","' ]]; then
  echo "SKIPPED: no decimal-comma locale here: 'localedef -i de_DE -f UTF-8' gave" \
    "'$(head -n 2 "$scratch/localedef.out" | tr '\n' ' ')' and 'locale -k decimal_point' '$point'"
  exit 77
fi
command -v gnuplot >/dev/null || fail "gnuplot, which scripts/install-deps.sh installs, is missing"

# The table rows of scaling.sh's output FILE, as "transfers median validation ratio cold coldratio".
rows() {
  LC_ALL=C awk -F '|' '/^\| [0-9]+ \| [0-9]/ {
    for (i = 2; i <= 10; i++) gsub(/ /, "", $i)
    print $3, $6, $7, $8, $9, $10
  }' "$1"
}

# The checks on a run's standard output FILE with COUNT sizes run; the printed exponents are left
# in $schedule and $validation.
check_table() {
  local out=$1 count=$2 name=$3
  grep -q '[0-9],[0-9]' "$out" && fail "$name: a decimal comma in the output: $(grep '[0-9],[0-9]' "$out" | head -n 3)"
  [[ $(rows "$out" | wc -l) == "$count" ]] || fail "$name: not $count table rows: $(cat "$out")"
  # Every figure is a plain number with a '.' decimal point.
  local bad
  bad=$(LC_ALL=C awk -F '|' '/^\| [0-9]+ \| [0-9]/ {
    for (i = 2; i <= 10; i++) { f = $i; gsub(/ /, "", f); if (f !~ /^[0-9]+(\.[0-9]+)?$/) print f }
  }' "$out")
  [[ -z "$bad" ]] || fail "$name: table figures that are not numbers: $bad"
  # The ratios are those of the figures in the same row: a figure read as its integer part (as a
  # decimal-comma awk reads "5.780") gives another ratio.
  bad=$(rows "$out" | LC_ALL=C awk '
    function off(printed, a, b) { return b > 0 && (printed - a / b > 0.0051 || a / b - printed > 0.0051) }
    off($4, $2, $3) || off($6, $5, $2) { print }')
  [[ -z "$bad" ]] || fail "$name: ratios that do not match their row: $bad"
  # The exponents are the least-squares slopes over the table's own figures.
  local expected
  expected=$(rows "$out" | LC_ALL=C awk '
    function add(k, x, y) { x = log(x); y = log(y); n[k]++; sx[k] += x; sy[k] += y; sxx[k] += x * x; sxy[k] += x * y }
    function slope(k) { return (n[k] * sxy[k] - sx[k] * sy[k]) / (n[k] * sxx[k] - sx[k] * sx[k]) }
    $2 > 0 { add(1, $1, $2) } $3 > 0 { add(2, $1, $3) }
    END { printf "%.2f %.2f\n", slope(1), slope(2) }')
  schedule=$(sed -n 's/^scheduleCodegenMedianMs grows as transfers^\(-\{0,1\}[0-9]*\.[0-9][0-9]\) (least-squares fit over '"$count"' sizes)$/\1/p' "$out")
  validation=$(sed -n 's/^validationMedianMs grows as transfers^\(-\{0,1\}[0-9]*\.[0-9][0-9]\)$/\1/p' "$out")
  [[ -n "$schedule" && -n "$validation" ]] ||
    fail "$name: no growth exponents with a '.' over $count sizes: $(grep grows "$out")"
  # A fit of one more or less hundredth, rounded elsewhere, is the same fit.
  LC_ALL=C awk -v printed="$schedule $validation" -v expected="$expected" 'BEGIN {
    split(printed, p, " "); split(expected, e, " ")
    exit !(p[1] - e[1] < 0.011 && e[1] - p[1] < 0.011 && p[2] - e[2] < 0.011 && e[2] - p[2] < 0.011)
  }' || fail "$name: exponents $schedule and $validation, the table's figures give $expected"
}

# --- LC_ALL with a decimal comma, --plot: sizes 50 to 400 span the factor of 500 to 4,000 ---
# The user's gnuplot initialisation file asks for the locale's decimal sign too.
mkdir -p "$scratch/home"
echo 'set decimalsign locale "de_DE.UTF-8"' >"$scratch/home/.gnuplot"
plot=$scratch/plot.svg
HOME=$scratch/home LC_ALL=de_DE.UTF-8 "$scaling" --pattern random-mixed --plot "$plot" 50 100 400 \
  >"$scratch/all.out" 2>"$scratch/all.err"
status=$?
[[ $status == 0 ]] || fail "LC_ALL=de_DE.UTF-8 scaling.sh --plot exits with $status: $(tail -n 5 "$scratch/all.err")"
check_table "$scratch/all.out" 3 LC_ALL
grep -q '^plot: ' "$scratch/all.err" || fail "no 'plot:' line: $(tail -n 5 "$scratch/all.err")"
[[ -s "$plot" && "$(tail -c 64 -- "$plot" | tr -d ' \n')" == *"</svg>" ]] || fail "the plot is not a whole SVG"
# The legend's exponents are the table's, written with a '.'.
for exponent in "$schedule" "$validation"; do
  grep -q -F "<text>fit: transfers^$exponent</text>" "$plot" || fail "the legend does not show transfers^$exponent"
done
# Tick labels: numbers alone in a <text>, centred under the x axis, right-aligned beside the y axis.
LC_ALL=C awk '/text-anchor="middle"/ { anchor = "x" } /text-anchor="end"/ { anchor = "y" }
  /<text>/ { t = $0; sub(/^[[:space:]]*<text>[[:space:]]*/, "", t); sub(/<\/text>.*/, "", t)
    if (t ~ /^[-0-9.,e+]+$/) print anchor, t }' "$plot" >"$scratch/ticks"
x_ticks=$(awk '$1 == "x" { printf "%s ", $2 }' "$scratch/ticks")
y_ticks=$(awk '$1 == "y" { printf "%s ", $2 }' "$scratch/ticks")
# The x range is 50/1.5 to 400 x 1.5: 1, 2 and 5 times the powers of ten in it.
[[ "$x_ticks" == "50 100 200 500 " ]] || fail "x axis tick labels '$x_ticks', not '50 100 200 500'"
[[ $(wc -w <<<"$y_ticks") -ge 2 ]] || fail "fewer than two y axis tick labels: '$y_ticks'"
[[ "$y_ticks" != *,* ]] || fail "y axis tick labels with a decimal comma: '$y_ticks'"

# --- LANG with a decimal comma; the programs given by paths relative to the starting folder ---
(cd "$(dirname "$KRO_TESTS")" && LANG=de_DE.UTF-8 KRO_TESTS="./$(basename "$KRO_TESTS")" \
  KRO_SNAPSHOT_GEN="./$(realpath --relative-to=. "$KRO_SNAPSHOT_GEN")" \
  "$scaling" 50 100 >"$scratch/lang.out" 2>"$scratch/lang.err")
status=$?
[[ $status == 0 ]] || fail "LANG=de_DE.UTF-8 scaling.sh exits with $status: $(tail -n 5 "$scratch/lang.err")"
check_table "$scratch/lang.out" 2 LANG

# --- a --plot path whose folder takes no file: status 2 before anything is generated or run ---
cat >"$scratch/recorder" <<RECORDER
#!/usr/bin/env bash
touch "$scratch/ran"
RECORDER
chmod +x "$scratch/recorder"
KRO_TESTS=$scratch/recorder KRO_SNAPSHOT_GEN=$scratch/recorder \
  "$scaling" --plot "$scratch/missing/plot.svg" 50 100 >"$scratch/bad.out" 2>"$scratch/bad.err"
status=$?
[[ $status == 2 ]] || fail "a --plot in a missing folder exits with $status, not 2"
grep -q "cannot write the plot $scratch/missing/plot.svg: its folder takes no new file" "$scratch/bad.err" ||
  fail "a --plot in a missing folder says: $(cat "$scratch/bad.err")"
[[ ! -s "$scratch/bad.out" ]] || fail "a refused --plot printed a table: $(head -n 3 "$scratch/bad.out")"
[[ ! -e "$scratch/ran" ]] || fail "a refused --plot ran a program"

# --- a KRO_TESTS that cannot run: status 2 before anything is generated ---
KRO_TESTS=$scratch/missing/kro-tests KRO_SNAPSHOT_GEN=$scratch/recorder \
  "$scaling" 50 100 >"$scratch/missing.out" 2>"$scratch/missing.err"
status=$?
[[ $status == 2 ]] || fail "a missing KRO_TESTS exits with $status, not 2"
grep -q "cannot run KRO_TESTS=$scratch/missing/kro-tests: no such program" "$scratch/missing.err" ||
  fail "a missing KRO_TESTS says: $(cat "$scratch/missing.err")"
[[ ! -s "$scratch/missing.out" && ! -e "$scratch/ran" ]] || fail "a missing KRO_TESTS still ran the study"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "scaling_test: all checks passed"
