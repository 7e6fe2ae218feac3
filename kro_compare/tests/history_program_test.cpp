// kro-compare --history as a program: sets ordered by start time, a change of machine named,
// --fail-on-change-point's statuses, the page, and input it cannot use.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gunzip.hpp"
#include "program_runner.hpp"
#include "results_text.hpp"

namespace {

using compare_test::compare;
using compare_test::Phase;
using compare_test::results_text;
using program_test::Outcome;
using program_test::ScratchDir;

// Builds made-up histories and follows them with kro-compare --history. A SetPlan describes one
// set, write_sets() turns a list of plans into dated folders of results, history() makes the
// command line from those folders, and compare() runs it. Tests start from identical plans and
// then alter the sets where a step is wanted, so the change points to expect are known beforehand.
// Set numbers in the output start at 1, while folder names and revisions start at 0: set 7 is
// folder r6 at revision rev6.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The text with every run of spaces made one, so that expectations do not depend on the width
// of the columns (the scratch folder's name).
std::string squeezed(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // A space is dropped only when the last character kept is a space as well. Newlines stay, and
    // a leading run of spaces becomes one space rather than none, so "a   b" gives "a b".
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  }
  return out;
}

// Returns the environment object of a results file. The revision and start time differ from set to
// set, and the CPU can be changed; the rest is fixed, so that a change of machine shows up as
// cpuModel alone.
std::string environment(const std::string& revision, const std::string& start,
                        const std::string& cpu = "AMD EPYC 7B13") {
  return fmt::format(
      R"({{"hostName": "h", "cpuModel": "{}", "logicalCores": 2, "kernelRelease": "6.1.0",
 "compiler": "g++", "compilerVersion": "12.2.0", "buildType": "Release", "sourceRevision": "{}",
 "startTimeUtc": "{}", "loadAverage": [0.5, 0.4, 0.3]}})",
      cpu, revision, start);
}

// Runs around `median` ms, spread like a quiet machine's.
std::vector<double> runs_around(double median) {
  std::vector<double> runs;
  // Sorted, the two middle factors are both 1.0, so the median of the ten runs is the value asked
  // for: 12 is reported as 12.000. The others stay within 3% of it, well below the 20% steps used
  // in the tests. Keep both properties when changing the list.
  for (const double f : {0.97, 0.99, 1.0, 1.01, 1.03, 0.98, 1.02, 0.995, 1.005, 1.0}) {
    runs.push_back(median * f);
  }
  return runs;
}

// One set of a history. The defaults describe an unchanging machine and program, so a test
// overrides just the field it is about.
struct SetPlan {
  double median = 10;
  std::uint64_t horizon = 373;
  std::string cpu = "AMD EPYC 7B13";
  std::vector<std::uint32_t> phases = {3};
};

// Folders r0, r1, ... of one results file x.json each, started a day apart.
std::vector<std::string> write_sets(const ScratchDir& scratch, const std::vector<SetPlan>& plans,
                                    const std::string& prefix = "r") {
  std::vector<std::string> paths;
  for (std::size_t s = 0; s < plans.size(); ++s) {
    // The prefix lets one scratch folder hold several histories side by side without their files
    // mixing.
    const std::string folder = scratch.path(prefix + std::to_string(s));
    std::filesystem::create_directories(folder);
    std::vector<Phase> phases;
    for (const std::uint32_t id : plans[s].phases) {
      // All phases of a set get the same horizon and median, so a step in a plan appears in each
      // phase that the plan lists.
      phases.push_back(
          {.phase = id, .horizon = plans[s].horizon, .runs = runs_around(plans[s].median)});
    }
    // The set at index 0 starts on 2026-11-01, the next a day later. The index is used as the day
    // of the month, so a list of plans may have at most 30 entries for the dates to be real.
    const std::string start = fmt::format("2026-11-{:02}T02:00:00Z", s + 1);
    // The 10 is the number of runs that runs_around() returns; the two have to be changed
    // together.
    scratch.write(
        prefix + std::to_string(s) + "/x.json",
        results_text(phases, 10, environment("rev" + std::to_string(s), start, plans[s].cpu)));
    paths.push_back(folder);
  }
  return paths;
}

// Puts --history before the sets and the options after them. The list is taken by value, so a test
// can use its own copy again for another run.
std::vector<std::string> history(std::vector<std::string> sets,
                                 const std::vector<std::string>& options = {}) {
  sets.insert(sets.begin(), "--history");
  sets.insert(sets.end(), options.begin(), options.end());
  return sets;
}

TEST(HistoryProgram, StepsAreReportedWorstFirstWithTheirRevisions) {
  ScratchDir scratch;
  std::vector<SetPlan> plans(12);
  // The time steps from 10 to 12 ms at index 6, which is set 7, and the horizon from 373 to 380 at
  // index 9, which is set 10. Each row must name the revisions on both sides of its step.
  for (std::size_t s = 6; s < 12; ++s) plans[s].median = 12;
  for (std::size_t s = 9; s < 12; ++s) plans[s].horizon = 380;
  const auto sets = write_sets(scratch, plans);
  const Outcome text = compare(history(sets));
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  const std::string out = squeezed(text.out);
  // 7 cycles more on 373 is +1.9%, and 2 ms more on 10 is +20.0%. The horizon row ends in "exact"
  // where the time row has a number.
  const auto horizon = out.find(fmt::format(
      "x.json phase 3 horizonCycles 10 {} rev8 -> rev9 373 380 +1.9% exact\n", sets[9]));
  const auto speed = out.find(fmt::format(
      "x.json phase 3 scheduleCodegenMedianMs 7 {} rev5 -> rev6 10.000 12.000 +20.0% 0.005\n",
      sets[6]));
  // Both rows must be found for the order check below to mean anything: npos is the largest value
  // of its type, so a missing time row would satisfy EXPECT_LT.
  EXPECT_NE(horizon, std::string::npos) << text.out;
  EXPECT_NE(speed, std::string::npos) << text.out;
  // The 1.9% horizon step is listed ahead of the 20% time step, so the rows are not ordered by
  // percentage alone.
  EXPECT_LT(horizon, speed) << "horizon growth comes first";

  const Outcome markdown = compare(history(sets, {"--format", "markdown"}));
  EXPECT_EQ(markdown.status, 0);
  EXPECT_TRUE(markdown.out.starts_with("## kro-compare history\n")) << markdown.out;
  EXPECT_TRUE(has(markdown.out, "| x.json phase 3 | scheduleCodegenMedianMs | 7 ")) << markdown.out;
}

TEST(HistoryProgram, SetsAreOrderedByStartTimeUnlessGivenOrderIsAsked) {
  ScratchDir scratch;
  std::vector<SetPlan> plans(8);
  for (std::size_t s = 4; s < 8; ++s) plans[s].median = 13;
  auto sets = write_sets(scratch, plans);
  // Newest first, so the default run passes only if the program sorts the sets by their recorded
  // start time.
  std::vector<std::string> reversed(sets.rbegin(), sets.rend());
  const Outcome by_time = compare(history(reversed));
  EXPECT_EQ(by_time.status, 0) << by_time.err;
  EXPECT_TRUE(has(squeezed(by_time.out), fmt::format(" 1 {} rev0 2026-11-01T02:00:00Z\n", sets[0])))
      << by_time.out;
  // Sorted by time, the step begins at index 4, which is set 5: from 10 to 13 ms, or +30.0%.
  EXPECT_TRUE(
      has(squeezed(by_time.out), fmt::format("5 {} rev3 -> rev4 10.000 13.000 +30.0%", sets[4])))
      << by_time.out;
  // In the given (reversed) order the step is a speed-up where set 5 (r3) starts.
  const Outcome given = compare(history(reversed, {"--order", "given"}));
  EXPECT_EQ(given.status, 0);
  // Reversed, the fifth set is r3 and the step leads from r4 to r3. The change is relative to the
  // older side of the step: 3 of 13 ms is -23.1%, not the 30% of the forward order.
  EXPECT_TRUE(
      has(squeezed(given.out), fmt::format("5 {} rev4 -> rev3 13.000 10.000 -23.1%", sets[3])))
      << given.out;
}

TEST(HistoryProgram, ASetOnAnotherMachineIsNamed) {
  ScratchDir scratch;
  std::vector<SetPlan> plans(5);
  // Sets 4 and 5 are both on the other CPU, so there is one change of machine in the history,
  // between sets 3 and 4.
  plans[3].cpu = plans[4].cpu = "Intel(R) Xeon(R)";
  const auto sets = write_sets(scratch, plans);
  const Outcome text = compare(history(sets));
  EXPECT_EQ(text.status, 0);
  const std::string named = fmt::format(
      "set 4 {}: x.json: environment differs from set 3: cpuModel \"AMD EPYC 7B13\" -> "
      "\"Intel(R) Xeon(R)\"\n",
      sets[3]);
  EXPECT_TRUE(has(text.out, named)) << text.out;
  // Set 5 has the same machine as set 4. Sets are checked against the one before them, not against
  // the first, so it gets no line of its own.
  EXPECT_FALSE(has(text.out, "set 5 ")) << "only where it changes";
  const Outcome markdown = compare(history(sets, {"--format", "markdown"}));
  EXPECT_TRUE(has(markdown.out, "### Sets whose machine or settings differ")) << markdown.out;
  // The Markdown report escapes the ">" of the arrow, so the text differs here from that of the
  // plain report.
  EXPECT_TRUE(has(markdown.out, "cpuModel \"AMD EPYC 7B13\" -\\> \"Intel(R) Xeon(R)\""));
}

TEST(HistoryProgram, APhaseMissingFromSomeSetsIsNamedAndFollowedWhereItIs) {
  ScratchDir scratch;
  std::vector<SetPlan> plans(6);
  // Phase 4 exists from set 3 on, so sets 1 and 2 are the ones that must be named as lacking it.
  for (std::size_t s = 2; s < 6; ++s) plans[s].phases = {3, 4};
  const auto sets = write_sets(scratch, plans);
  const Outcome text = compare(history(sets));
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(
      has(text.out, fmt::format("x.json phase 4: not in sets 1 {}, 2 {}\n", sets[0], sets[1])))
      << text.out;
  // A phase that first appears midway is followed over the four sets that have it, and its late
  // start does not count as a change point.
  EXPECT_TRUE(
      has(text.out, "2 phases without a change point:\n  x.json phase 3, x.json phase 4\n"));
}

TEST(HistoryProgram, FailOnChangePointFailsWhenTheNewestSetStartsARegression) {
  ScratchDir scratch;
  struct Case {
    std::string name;
    std::vector<SetPlan> plans;
    int status;
  };
  // Twenty equal sets are the common ground; each variant below changes one thing in a copy of
  // them.
  std::vector<SetPlan> quiet(20);
  std::vector<SetPlan> slower = quiet;
  // The step is in the newest set alone, so the gate has to react to a single set after nineteen
  // equal ones.
  slower.back().median = 12;
  std::vector<SetPlan> faster = quiet;
  faster.back().median = 8;
  std::vector<SetPlan> earlier = quiet;
  // A real slowdown, but one that began at set 11. The gate is about the newest set, so this
  // history passes.
  for (std::size_t s = 10; s < 20; ++s) earlier[s].median = 12;
  std::vector<SetPlan> longer = quiet;
  // One cycle more, 374 against 373, is enough to fail: a longer horizon is a regression however
  // small.
  longer.back().horizon = 374;
  std::vector<SetPlan> shorter = quiet;
  shorter.back().horizon = 372;
  // Status 1 is expected just where the newest set is worse, in time or in horizon. Improvements
  // and old steps give 0.
  const std::vector<Case> cases = {
      {"quiet", quiet, 0},     {"slower", slower, 1}, {"faster", faster, 0},
      {"earlier", earlier, 0}, {"longer", longer, 1}, {"shorter", shorter, 0},
  };
  for (const Case& c : cases) {
    // The name of the case becomes the folder prefix, so the cases share the scratch folder
    // without overwriting each other's sets.
    const auto sets = write_sets(scratch, c.plans, c.name);
    const Outcome gated = compare(history(sets, {"--fail-on-change-point"}));
    EXPECT_EQ(gated.status, c.status) << c.name << "\n" << gated.out << gated.err;
    // The FAILED line and status 1 must come together: the line has to be absent from each run
    // that passes.
    EXPECT_EQ(has(gated.out, "FAILED x.json phase 3: "), c.status == 1) << c.name;
    // Without the gate, the same history passes.
    EXPECT_EQ(compare(history(sets)).status, 0) << c.name;
  }
}

// The page, checked by Python's HTML parser (every element closed in order) and XML parser (each
// chart well-formed SVG): one chart per phase, the change points marked, nothing from a network.
constexpr const char* kPageCheck = R"(
import html.parser, re, sys, xml.etree.ElementTree as ET
page = open(sys.argv[1], encoding='utf-8').read()
void = {'meta', 'br', 'hr', 'img', 'input', 'link'}
class Check(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(); self.open = []
    def handle_starttag(self, tag, attrs):
        if tag not in void: self.open.append(tag)
    def handle_startendtag(self, tag, attrs):
        pass
    def handle_endtag(self, tag):
        if not self.open or self.open[-1] != tag: sys.exit('unbalanced </%s> after %s' % (tag, self.open[-3:]))
        self.open.pop()
c = Check(); c.feed(page); c.close()
if c.open: sys.exit('left open: %s' % c.open)
charts = re.findall(r'<svg.*?</svg>', page, re.S)
marks = 0
for chart in charts:
    root = ET.fromstring(chart)
    marks += sum(1 for g in root.iter('g') if 'change-point' in g.get('class', ''))
    if not any(t.text for t in root.iter('title')): sys.exit('a chart without hover titles')
for bad in ('http://', 'https://', 'src=', '<script', '@import', 'url('):
    if bad in page: sys.exit('network reference: ' + bad)
print(len(charts), marks, page.count('<details'))
)";

TEST(HistoryProgram, ThePageIsSelfContainedHtmlWithAChartPerPhase) {
  ScratchDir scratch;
  std::vector<SetPlan> plans(10);
  for (SetPlan& plan : plans) plan.phases = {1, 2, 3};
  for (std::size_t s = 5; s < 10; ++s) plans[s].median = 12;  // every phase: one change point
  plans[9].horizon = 380;                                     // and one more each
  auto sets = write_sets(scratch, plans);
  // Text from files reaches the page escaped.
  const std::string odd = scratch.path("a<b>&\"c'");
  // The folder is renamed after its results are written, and the list has to follow, or the
  // program would be given a path that is gone. The new name holds the five characters with a
  // special meaning in HTML text and attributes.
  std::filesystem::rename(sets[9], odd);
  sets[9] = odd;
  const std::string page = scratch.path("history.html");
  const Outcome outcome = compare(history(sets, {"--html", page}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string text = program_test::slurp(page);
  EXPECT_TRUE(has(text, "a&lt;b&gt;&amp;&quot;c&#39;")) << "escaped";
  EXPECT_FALSE(has(text, "a<b>")) << "escaped";
  // The script exits with a message on the first thing wrong; otherwise it prints three counts:
  // charts, change-point marks and collapsed sections.
  const Outcome check = program_test::run_binary("/usr/bin/python3", {"-c", kPageCheck, page});
  EXPECT_EQ(check.status, 0) << check.err;
  // Three phases give three charts. Each has a time step at set 6 and a horizon step at set 10,
  // hence 6 marks. The one collapsed section is the table of sets.
  EXPECT_EQ(check.out, "3 6 1\n") << "3 charts, 6 change points, the sets' table collapsed";

  // Beyond the worst twenty phases, charts are collapsed.
  std::vector<SetPlan> many(4);
  // Four identical sets of 25 phases: enough charts to pass the limit of twenty, and no change
  // point among them.
  for (SetPlan& plan : many) {
    plan.phases.clear();
    for (std::uint32_t id = 0; id < 25; ++id) plan.phases.push_back(id);
  }
  // The same page path is used again, so this run must replace the earlier page. The prefix "m"
  // keeps its folders apart from r0 to r9.
  const Outcome big = compare(history(write_sets(scratch, many, "m"), {"--html", page}));
  ASSERT_EQ(big.status, 0) << big.err;
  const Outcome counted = program_test::run_binary("/usr/bin/python3", {"-c", kPageCheck, page});
  // All 25 charts are in the page and none is marked. The 6 collapsed sections are the 5 charts
  // beyond the first twenty and the table of sets.
  EXPECT_EQ(counted.out, "25 0 6\n") << counted.err;
}

TEST(HistoryProgram, InputItCannotUseIsRefusedWithStatusTwo) {
  ScratchDir scratch;
  const auto sets = write_sets(scratch, std::vector<SetPlan>(3));
  std::filesystem::create_directories(scratch.path("empty"));
  scratch.write("empty/notes.txt", "not results");
  // This set has phase 7 alone, while the others have phase 3, so no phase occurs in two sets.
  const auto other = write_sets(scratch, {SetPlan{.phases = {7}}}, "other");
  std::filesystem::create_directories(scratch.path("broken"));
  scratch.write("broken/x.json", "{\"formatVersion\": 1");
  std::filesystem::create_directories(scratch.path("undated"));
  // No environment is passed here, so the file is valid but has no start time to order it by.
  scratch.write("undated/x.json", results_text({Phase{}}, 5));
  const std::string file = scratch.write("one.json", results_text({Phase{}}, 5));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each command line has one thing wrong with it. The expected text is the start of the error, so
  // for --min-change and --order just the option at fault is pinned. The last case aims the page
  // at a results file that is also an input, which must be refused rather than overwritten.
  const std::vector<Case> cases = {
      {{"--history", sets[0]}, "kro-compare: --history needs two sets or more to follow, got 1\n"},
      {{"--history", sets[0], scratch.path("empty")},
       fmt::format("kro-compare: {}: no results (*.json or *.json.gz) in the folder\n",
                   scratch.path("empty"))},
      {{"--history", sets[0], other[0]},
       "kro-compare: --history: no phase is in two sets or more, so there is nothing to follow "
       "(are the sets results of the same snapshots?)\n"},
      {{"--history", sets[0], scratch.path("broken")},
       fmt::format("kro-compare: {}: not a JSON document", scratch.path("broken/x.json"))},
      {{"--history", sets[0], scratch.path("missing")},
       fmt::format("kro-compare: {}: cannot read: No such file or directory (os error 2)\n",
                   scratch.path("missing"))},
      {{"--history", sets[0], file},
       fmt::format("kro-compare: --history: {} is a folder and {} is not", sets[0], file)},
      {{"--history", sets[0], scratch.path("undated")},
       fmt::format("kro-compare: {}: its results record no start time (environment.startTimeUtc), "
                   "so the sets cannot be ordered by time: give them oldest first with --order "
                   "given\n",
                   scratch.path("undated"))},
      {{"--history", sets[0], sets[1], "--plot", scratch.path("p.svg")},
       "--history excludes --plot\n"},
      {{"--history", sets[0], sets[1], "--fail-on-slowdown", "5"},
       "--history excludes --fail-on-slowdown\n"},
      {{sets[0], sets[1], "--html", scratch.path("h.html")}, "--html requires --history\n"},
      {{"--history", sets[0], sets[1], "--min-change", "-1"}, "--min-change"},
      {{"--history", sets[0], sets[1], "--order", "name"}, "--order"},
      {{"--history", sets[0], sets[1], "--html", sets[0] + "/x.json"},
       "kro-compare: --html: names the same file as SET"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = compare(c.args);
    EXPECT_EQ(outcome.status, 2) << c.args.back() << "\n" << outcome.out << outcome.err;
    // As with two-way comparisons, refused input leaves standard output empty.
    EXPECT_EQ(outcome.out, "") << c.args.back();
    EXPECT_TRUE(outcome.err.starts_with(c.error))
        << "expected: " << c.error << "\ngot: " << outcome.err;
  }
  // Read as given, the undated set is no problem; .json.gz results read as well.
  std::filesystem::create_directories(scratch.path("gz"));
  // This set has no start time either, so the run below works only because --order given does away
  // with the need for one. Both sets have phase 3, which is enough for it to be followed.
  scratch.write("gz/x.json.gz", program_test::gzip(results_text({Phase{}}, 5)));
  const Outcome given =
      compare({"--history", scratch.path("undated"), scratch.path("gz"), "--order", "given"});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_TRUE(has(given.out, "1 phase without a change point:\n  x.json phase 3\n")) << given.out;
}

}  // namespace
