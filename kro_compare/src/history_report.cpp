/*
 * Turns an analysed history into a plain text report or a Markdown document. Both renderers draw
 * on the same helpers for the change rows, the phases without a change, the missing phases, the
 * differences and the set table, so the two forms carry the same facts and differ in order, layout
 * and escaping. The helpers only read the history and return rows or lines. Changes appear in the
 * order the history holds them, as nothing here sorts.
 */
#include "history_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "change_point.hpp"
#include "kro_runtime/printable.hpp"
#include "markdown_text.hpp"

namespace kro_compare {
namespace {

using Out = std::back_insert_iterator<std::string>;

constexpr std::size_t kLineWidth = 100;
using Rows = std::vector<std::vector<std::string>>;

// A change without a p value is shown as "exact", so the column is never blank; otherwise three
// significant digits are kept, so 0.00512 becomes "0.00512" and 0.012345 becomes "0.0123".
std::string p_text(const HistoryChange& c) {
  return c.p ? fmt::format("{:.3g}", *c.p) : std::string("exact");
}

// The left side comes from previous_set rather than from set - 1, so the pair shown is the one the
// change itself names.
std::string revisions(const History& h, const HistoryChange& c) {
  return fmt::format("{} -> {}", h.sets[c.previous_set].revision, h.sets[c.set].revision);
}

Rows change_rows(const History& h) {
  Rows rows;
  for (const HistoryChange& c : h.changes) {
    // The cells must stay in the order of kChangeHeading, since both renderers pair them by
    // position alone. A fingerprint has no meaningful ratio, so its change cell is a plain word
    // and c.ratio is not formatted.
    rows.push_back({h.phases[c.phase].label, std::string(series_name(c.series)),
                    set_label(h, c.set), revisions(h, c), c.before_text, c.after_text,
                    c.series == SeriesKind::Fingerprint ? "changed" : change_text(c.ratio),
                    p_text(c)});
  }
  return rows;
}

// Shared by the text and Markdown tables; a column added here needs its cell at the same place in
// change_rows.
const std::vector<std::string> kChangeHeading = {"phase",  "series", "from set", "revisions",
                                                 "before", "after",  "change",   "p"};

std::vector<std::string> quiet_phases(const History& h) {
  std::vector<std::string> labels;
  for (const HistoryPhase& phase : h.phases) {
    if (phase.changes.empty()) labels.push_back(phase.label);
  }
  return labels;
}

// "x.json phase 9: not in sets 1 results/a1, 2 results/b2"
std::vector<std::string> missing_lines(const History& h) {
  std::vector<std::string> lines;
  for (const HistoryPhase& phase : h.phases) {
    if (phase.missing.empty()) continue;
    std::vector<std::string> sets;
    for (const std::size_t s : phase.missing) sets.push_back(set_label(h, s));
    lines.push_back(fmt::format("{}: not in set{} {}", phase.label,
                                phase.missing.size() == 1 ? "" : "s", fmt::join(sets, ", ")));
  }
  return lines;
}

std::vector<std::string> difference_lines(const History& h) {
  std::vector<std::string> lines;
  // Starts at 1 because differences are told against the set before, and the first set has none.
  for (std::size_t s = 1; s < h.sets.size(); ++s) {
    for (const std::string& d : h.sets[s].differences) {
      lines.push_back(fmt::format("set {}: {}", set_label(h, s), d));
    }
  }
  return lines;
}

// Columns padded to their widest cell, the first left-aligned and the others too (free text).
void render_columns(Out out, const Rows& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    // Rows may differ in length: the width list only grows, and new entries start at 0, so a short
    // row never drops a column that a longer one needs.
    width.resize(std::max(width.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line = " ";
    for (std::size_t c = 0; c < row.size(); ++c) line += fmt::format(" {:<{}}", row[c], width[c]);
    while (line.ends_with(' ')) line.pop_back();
    fmt::format_to(out, "{}\n", line);
  }
}

Rows set_rows(const History& h) {
  // The first row is the heading. The text report prints it like any other row, while the Markdown
  // report takes it off again, so it must stay first.
  Rows rows = {{"set", "path", "revision", "started"}};
  for (std::size_t s = 0; s < h.sets.size(); ++s) {
    const HistorySetInfo& set = h.sets[s];
    // Numbered from 1 to match set_label, so that a set named in the change rows can be found in
    // this table.
    rows.push_back({std::to_string(s + 1), set.path, set.revision,
                    set.start_time.empty() ? "unknown" : set.start_time});
  }
  return rows;
}

// A table's rule line with every column aligned as Markdown's default.
std::string left_aligned(std::size_t columns) {
  // Three columns give "---|---|---", with no bar at either end.
  return fmt::format("{}", fmt::join(std::vector<std::string>(columns, "---"), "|"));
}

std::string phases_count(std::size_t n) { return fmt::format("{} phase{}", n, n == 1 ? "" : "s"); }

}  // namespace

// The index counts from 0 and the label from 1: index 3 with path results/d4 gives "4 results/d4".
// The index must be below the number of sets, as it is not checked.
std::string set_label(const History& history, std::size_t set) {
  return fmt::format("{} {}", set + 1, history.sets[set].path);
}

std::string history_method(const History& h) {
  return fmt::format(
      "E-divisive means on the runs of each set, {} permutations per test, alpha {}, seed {}; a "
      "timing change point counts when the medians of the segments on its two sides differ by "
      "more than {}%; horizons, remaining gaps and fingerprints count every change",
      h.permutations, h.options.alpha, kChangePointSeed, h.options.min_change_percent);
}

std::string render_history_text(const History& h) {
  std::string text;
  auto out = std::back_inserter(text);
  fmt::format_to(out, "history: {} sets, {}\n", h.sets.size(), phases_count(h.phases.size()));
  Rows sets = set_rows(h);
  render_columns(out, sets);
  const auto differences = difference_lines(h);
  // The blank line belongs to the block after it, so an empty block leaves no gap; the missing
  // phases and failures below do the same.
  if (!differences.empty()) text += "\n";
  for (const std::string& line : differences) fmt::format_to(out, "{}\n", line);

  if (h.changes.empty()) {
    text += "\nno change points\n";
  } else {
    fmt::format_to(out, "\nchange points, worst first ({})\n", h.changes.size());
    Rows rows = change_rows(h);
    rows.insert(rows.begin(), kChangeHeading);
    render_columns(out, rows);
  }
  const auto quiet = quiet_phases(h);
  if (!quiet.empty()) {
    // Wrapped, since a corpus may have hundreds: the heading, then lines of labels.
    fmt::format_to(out, "\n{} without a change point:", phases_count(quiet.size()));
    std::size_t width = kLineWidth;  // the heading's line counts as full
    for (std::size_t i = 0; i < quiet.size(); ++i) {
      // Two more than the label, for the space before it and the comma after it. Labels of 7
      // characters count 9 each, so 11 of them after the leading space fill 1 + 99 = 100, and the
      // twelfth starts a new line.
      const std::size_t size = quiet[i].size() + 2;
      if (width + size > kLineWidth) {
        fmt::format_to(out, "\n ");
        // Counts the one space just written at the start of the line. A label longer than the
        // limit is not split but gets a line of its own.
        width = 1;
      }
      fmt::format_to(out, " {}{}", quiet[i], i + 1 < quiet.size() ? "," : "");
      width += size;
    }
    fmt::format_to(out, "\n");
  }
  const auto missing = missing_lines(h);
  if (!missing.empty()) text += "\n";
  for (const std::string& line : missing) fmt::format_to(out, "{}\n", line);
  fmt::format_to(out, "\n({})\n", history_method(h));
  if (!h.failures.empty()) text += "\n";
  // Failures close the text report, where a reader at a terminal sees them last; the Markdown
  // document has them near its top.
  for (const std::string& failure : h.failures) fmt::format_to(out, "FAILED {}\n", failure);
  return text;
}

std::string render_history_markdown(const History& h) {
  std::string text;
  auto out = std::back_inserter(text);
  fmt::format_to(out, "## kro-compare history\n\n{} sets, {}.\n", h.sets.size(),
                 phases_count(h.phases.size()));
  markdown_failures(out, h.failures);
  text += "\n### Change points, worst first\n\n";
  if (h.changes.empty()) {
    text += "None.\n";
  } else {
    markdown_table(out, kChangeHeading, left_aligned(kChangeHeading.size()), change_rows(h));
  }
  // The method sentence and the lists below are plain text from helpers shared with the text
  // report, so they are escaped here, at the point of output, and not in the helpers.
  fmt::format_to(out, "\nFound by {}.\n", markdown_text(history_method(h)));
  if (const auto quiet = quiet_phases(h); !quiet.empty()) {
    fmt::format_to(out, "\n### {} without a change point\n\n{}\n", phases_count(quiet.size()),
                   markdown_text(fmt::format("{}", fmt::join(quiet, ", "))));
  }
  const auto differences = difference_lines(h);
  if (!differences.empty()) {
    text += "\n### Sets whose machine or settings differ\n\n";
    for (const std::string& line : differences) fmt::format_to(out, "- {}\n", markdown_text(line));
  }
  if (const auto missing = missing_lines(h); !missing.empty()) {
    text += "\n### Phases missing from some sets\n\n";
    for (const std::string& line : missing) fmt::format_to(out, "- {}\n", markdown_text(line));
  }
  text += "\n### Sets\n\n";
  Rows sets = set_rows(h);
  // A copy, not a reference: the erase on the next line would otherwise overwrite the heading with
  // the first set's row.
  const std::vector<std::string> heading = sets.front();
  sets.erase(sets.begin());
  markdown_table(out, heading, left_aligned(heading.size()), sets);
  return text;
}

}  // namespace kro_compare
