/*
 * Renders a finished corpus comparison twice, as plain text and as Markdown. Both renderers draw
 * on the same helpers for summary rows, worst lists, notes and phase tables, so the figures agree
 * and only layout and section order differ. The phase lists hold indexes rather than data, and
 * phase_of resolves them against the corpus they came from. Per-phase tables are cut from the
 * output of render_comparison instead of being laid out again. The corpus is only read, and its
 * phases must already be in worst-first order.
 */
#include "corpus_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "comparison_table.hpp"
#include "kro_runtime/printable.hpp"
#include "markdown_text.hpp"

namespace kro_compare {
namespace {

using Out = std::back_insert_iterator<std::string>;

// The indexes are not checked, so an entry must come from this same corpus. The reference lives as
// long as the corpus does.
const PhaseComparison& phase_of(const CorpusComparison& corpus, const CorpusPhase& entry) {
  return corpus.files[entry.file].comparison.phases[entry.phase];
}

std::string phase_label(const CorpusComparison& corpus, const CorpusPhase& entry) {
  return fmt::format("{} phase {}", corpus.files[entry.file].name, phase_of(corpus, entry).phase);
}

std::string ratio_text(const RatioInterval& r) {
  return fmt::format("{}, 95% CI {}..{}", figure_text(r.estimate), figure_text(r.low),
                     figure_text(r.high));
}

// The rows of a phase's table, exactly as a two-file comparison prints them: rendered by the same
// code for a comparison of that phase alone, from the line after its heading on.
std::string phase_rows(const PhaseComparison& phase) {
  // A comparison holding just this phase, with empty paths and default results, makes
  // render_comparison write two run lines that mean nothing here. They come before the heading and
  // are cut off with it.
  Comparison single;
  single.phases.push_back(phase);
  const std::string text = render_comparison(single, "", ResultsFile{}, "", ResultsFile{});
  const std::string heading = fmt::format("\nphase {}\n", phase.phase);
  const auto at = text.find(heading);
  // If the heading is not found, the full text is returned, so a changed format would show extra
  // lines rather than lose the table.
  return at == std::string::npos ? text : text.substr(at + heading.size());
}

// Selects on the ratio alone, whatever the verdict, so a phase with no significant change can be
// listed; the verdict column shows which it is. Each entry returned has a ratio, which
// slowdown_row relies on.
std::vector<CorpusPhase> worst_slowdowns(const CorpusComparison& corpus) {
  std::vector<CorpusPhase> slower;
  for (const CorpusPhase& entry : corpus.phases) {
    if (entry.ratio && entry.ratio->estimate > 1) slower.push_back(entry);
  }
  // Stable: equal ratios keep the corpus order.
  std::ranges::stable_sort(slower, [](const CorpusPhase& x, const CorpusPhase& y) {
    return x.ratio->estimate > y.ratio->estimate;
  });
  // Cut only after sorting: the corpus order goes by horizon growth first, so the largest ratio
  // may stand anywhere in it.
  if (slower.size() > kWorstListed) slower.resize(kWorstListed);
  return slower;
}

// The corpus order puts the largest growth first already.
std::vector<CorpusPhase> largest_growths(const CorpusComparison& corpus) {
  std::vector<CorpusPhase> grown;
  for (const CorpusPhase& entry : corpus.phases) {
    // Taking the first entries that qualify is enough, given that order. Fewer than kWorstListed
    // come back when fewer phases grew.
    if (entry.horizon_change > 0 && grown.size() < kWorstListed) grown.push_back(entry);
  }
  return grown;
}

// The counts are converted to double first, so that a fall comes out negative. A base of 0 leaves
// out the percentage, which would divide by zero.
std::string horizon_change_text(const PhaseComparison& phase) {
  const auto base = static_cast<double>(phase.base.horizon_cycles);
  const auto change = static_cast<double>(phase.fresh.horizon_cycles) - base;
  if (base == 0) return fmt::format("{:+}", change);
  return fmt::format("{:+} ({:+.1f}%)", change, change / base * 100);
}

// "+37", "-5", or "0" without a sign.
std::string signed_total(char sign, std::uint64_t cycles) {
  return cycles == 0 ? "0" : fmt::format("{}{}", sign, cycles);
}

using SummaryRows = std::vector<std::array<std::string, 2>>;

// Name and value pairs that both reports print, so a measure added here appears in each of them.
// The totals join a count and a sum, such as "2, +37 cycles in total".
SummaryRows summary_rows(const CorpusSummary& s) {
  SummaryRows rows = {
      {"phases compared", std::to_string(s.phases_compared)},
      {"phases only in base", std::to_string(s.phases_only_base)},
      {"phases only in new", std::to_string(s.phases_only_new)},
      {"horizons grown",
       fmt::format("{}, {} cycles in total", s.horizons_grown, signed_total('+', s.grown_cycles))},
      {"horizons shrunk", fmt::format("{}, {} cycles in total", s.horizons_shrunk,
                                      signed_total('-', s.shrunk_cycles))},
      {"fingerprints changed", std::to_string(s.fingerprints_changed)},
      {"speed verdicts",
       fmt::format("{} slower, {} faster, {} no significant change, {} too few samples", s.slower,
                   s.faster, s.no_significant_change, s.too_few_samples)},
  };
  // Shown only when there is something to report, as it explains why the mean covers fewer phases
  // than were compared.
  if (s.ratios_out_of_range > 0) {
    rows.push_back(
        {"phases without a ratio",
         fmt::format("{} (new/base is 0 or beyond the range of a double)", s.ratios_out_of_range)});
  }
  // The order of the tests matters. With no phase compared, the later reasons would mislead, so
  // that case comes first. After it, a missing mean is put down to unusable ratios if there were
  // any, and otherwise to base medians that are not above 0.
  std::string ratio = s.phases_compared == 0      ? "none: no phase was compared"
                      : s.geometric_mean          ? ratio_text(*s.geometric_mean)
                      : s.ratios_out_of_range > 0 ? "none: no phase has a ratio"
                                                  : "none: no phase has a base median above 0";
  rows.push_back({"median time ratio (new/base)", std::move(ratio)});
  return rows;
}

// Both callers use this only when a geometric mean exists. The phase count is that of the ratios
// that entered the mean, which may be below the number of phases compared.
std::string ratio_method(const CorpusSummary& s) {
  return fmt::format(
      "geometric mean over {} phases of new/base scheduleCodegenMedianMs; {} bootstrap resamples "
      "of the phases, seed {}",
      s.ratios, kCorpusResamples, kBootstrapSeed);
}

// "{file}: settings differ: ..." and "{file}: environment differs: ..." per pair that has them:
// differences that make numbers unlike, although the pair was compared.
std::vector<std::string> setting_lines(const CorpusComparison& corpus) {
  std::vector<std::string> lines;
  for (const FilePairComparison& pair : corpus.files) {
    if (!pair.comparison.setting_differences.empty()) {
      lines.push_back(fmt::format("{}: settings differ: {}", pair.name,
                                  fmt::join(pair.comparison.setting_differences, ", ")));
    }
    if (!pair.comparison.environment_differences.empty()) {
      lines.push_back(fmt::format("{}: environment differs: {}", pair.name,
                                  fmt::join(pair.comparison.environment_differences, ", ")));
    }
  }
  // Over the corpus rather than per pair: an interleaved sweep runs each pair one after the other.
  std::vector<RunSpan> base;
  std::vector<RunSpan> fresh;
  for (const FilePairComparison& pair : corpus.files) {
    if (pair.comparison.base_span) base.push_back(*pair.comparison.base_span);
    if (pair.comparison.new_span) fresh.push_back(*pair.comparison.new_span);
  }
  // The note concerns the corpus as a whole, so it comes last and carries no file name. Spans are
  // gathered for each side on its own, and a file without one contributes nothing to that side.
  if (auto note = corpus_drift_note(base, fresh)) lines.push_back(std::move(*note));
  return lines;
}

// Collects what was left out within paired files: first the checks that were not applied, over all
// files, then the phases found on one side. Files that have no partner are not included here; the
// callers list them separately.
std::vector<std::string> one_sided(const CorpusComparison& corpus) {
  std::vector<std::string> lines;
  for (const FilePairComparison& pair : corpus.files) {
    for (const std::string& line : pair.comparison.not_applied) {
      lines.push_back(fmt::format("{} {}", pair.name, line));
    }
  }
  for (const FilePairComparison& pair : corpus.files) {
    for (const std::uint32_t phase : pair.comparison.only_base) {
      lines.push_back(fmt::format("{} phase {}: only in base", pair.name, phase));
    }
    for (const std::uint32_t phase : pair.comparison.only_new) {
      lines.push_back(fmt::format("{} phase {}: only in new", pair.name, phase));
    }
  }
  return lines;
}

// Columns padded to their widest cell: the first left-aligned, the others right-aligned except
// the last, which is free text.
void render_columns(Out out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    // Rows may differ in length. The list of widths grows to the longest row and never shrinks,
    // and new columns start at 0.
    width.resize(std::max(width.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  for (const auto& row : rows) {
    // This space and the one in front of the first cell together make the two-space indent.
    std::string line = " ";
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c == 0) {
        line += fmt::format(" {:<{}}", row[c], width[c]);
      } else if (c + 1 == row.size()) {
        // The last cell is judged by each row's own length. In the two-column summary this leaves
        // the value as free text after the padded name.
        line += fmt::format("  {}", row[c]);
      } else {
        line += fmt::format("  {:>{}}", row[c], width[c]);
      }
    }
    while (line.ends_with(' ')) line.pop_back();
    fmt::format_to(out, "{}\n", line);
  }
}

// The entry must have a ratio, as it is dereferenced unchecked; worst_slowdowns passes on no
// others. The cells follow the order of the headings that both renderers write out, so a new
// column has to be added in three places.
std::vector<std::string> slowdown_row(const CorpusComparison& corpus, const CorpusPhase& entry) {
  const PhaseComparison& phase = phase_of(corpus, entry);
  return {phase_label(corpus, entry),
          figure_text(phase.speed.base_median_ms),
          figure_text(phase.speed.new_median_ms),
          figure_text(entry.ratio->estimate),
          fmt::format("{}..{}", figure_text(entry.ratio->low), figure_text(entry.ratio->high)),
          speed_verdict_text(phase.speed)};
}

// Four cells in the order of the headings in both renderers. The change is worked out again from
// the phase's two horizons rather than taken from the entry.
std::vector<std::string> growth_row(const CorpusComparison& corpus, const CorpusPhase& entry) {
  const PhaseComparison& phase = phase_of(corpus, entry);
  return {phase_label(corpus, entry), std::to_string(phase.base.horizon_cycles),
          std::to_string(phase.fresh.horizon_cycles), horizon_change_text(phase)};
}

// "1 results file", "3 results files".
std::string results_files(std::size_t count) {
  return fmt::format("{} results file{}", count, count == 1 ? "" : "s");
}

// Paired files count once for each side, so with 5 pairs and 2 files only in base, base has 7
// files and new has 5 plus its own unpaired ones.
std::size_t base_files(const CorpusComparison& c) {
  return c.files.size() + c.only_base_files.size();
}
std::size_t new_files(const CorpusComparison& c) {
  return c.files.size() + c.only_new_files.size();
}

// Every phase's table, worst first, each with its ratio interval.
std::string phase_tables(const CorpusComparison& corpus) {
  // Each block opens with a blank line and ends with a newline. The Markdown report depends on
  // both when it places the blocks inside a code fence.
  std::string text;
  auto out = std::back_inserter(text);
  for (const CorpusPhase& entry : corpus.phases) {
    fmt::format_to(out, "\n{}\n{}", phase_label(corpus, entry),
                   phase_rows(phase_of(corpus, entry)));
    if (entry.ratio) {
      fmt::format_to(out, "  median time ratio (new/base) {}\n", ratio_text(*entry.ratio));
    }
  }
  return text;
}

}  // namespace

// The failures are written last, after the long phase tables, so they are what remains in view at
// the end of terminal output. Sections with nothing to show are left out together with their
// headings.
std::string render_corpus_text(const CorpusComparison& corpus, const std::string& base_path,
                               const std::string& new_path) {
  std::string text;
  auto out = std::back_inserter(text);
  fmt::format_to(out, "base: {} ({})\n", kro_runtime::printable(base_path),
                 results_files(base_files(corpus)));
  fmt::format_to(out, "new:  {} ({})\n", kro_runtime::printable(new_path),
                 results_files(new_files(corpus)));
  if (!corpus.only_base_files.empty()) {
    fmt::format_to(out, "files only in base: {}\n", fmt::join(corpus.only_base_files, ", "));
  }
  if (!corpus.only_new_files.empty()) {
    fmt::format_to(out, "files only in new: {}\n", fmt::join(corpus.only_new_files, ", "));
  }
  for (const std::string& line : setting_lines(corpus)) fmt::format_to(out, "{}\n", line);

  text += "\nsummary\n";
  std::vector<std::vector<std::string>> rows;
  // The pairs are copied into variable-length rows because render_columns serves tables of two,
  // four and six columns.
  for (const auto& [name, value] : summary_rows(corpus.summary)) rows.push_back({name, value});
  render_columns(out, rows);
  if (corpus.summary.geometric_mean) {
    fmt::format_to(out, "  ({})\n", ratio_method(corpus.summary));
  }

  const auto slowdowns = worst_slowdowns(corpus);
  if (!slowdowns.empty()) {
    text += "\nworst slowdowns\n";
    // The headings are an ordinary first row here, so they take part in the column widths. The
    // Markdown version passes them separately.
    std::vector<std::vector<std::string>> table = {
        {"phase", "base ms", "new ms", "ratio", "95% CI", "verdict"}};
    for (const CorpusPhase& entry : slowdowns) table.push_back(slowdown_row(corpus, entry));
    render_columns(out, table);
  }
  const auto growths = largest_growths(corpus);
  if (!growths.empty()) {
    text += "\nlargest horizon growths\n";
    std::vector<std::vector<std::string>> table = {{"phase", "base", "new", "change"}};
    for (const CorpusPhase& entry : growths) table.push_back(growth_row(corpus, entry));
    render_columns(out, table);
  }

  text += phase_tables(corpus);

  const auto missing = one_sided(corpus);
  if (!missing.empty()) text += "\n";
  for (const std::string& line : missing) fmt::format_to(out, "{}\n", line);
  if (!corpus.failures.empty()) text += "\n";
  for (const std::string& failure : corpus.failures) fmt::format_to(out, "FAILED {}\n", failure);
  return text;
}

// Tells the same story as the text report in another order: failures come right after the paths,
// and the long phase tables go into a collapsed block at the end.
std::string render_corpus_markdown(const CorpusComparison& corpus, const std::string& base_path,
                                   const std::string& new_path) {
  std::string text;
  auto out = std::back_inserter(text);
  // The two spaces before the line break are a Markdown hard break; without them Base and New
  // would run together in one paragraph.
  fmt::format_to(out, "## kro-compare\n\nBase: {} ({})  \nNew: {} ({})\n", markdown_text(base_path),
                 results_files(base_files(corpus)), markdown_text(new_path),
                 results_files(new_files(corpus)));
  markdown_failures(out, corpus.failures);

  text += "\n### Summary\n\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& [name, value] : summary_rows(corpus.summary)) rows.push_back({name, value});
  // The alignment row needs one entry per heading, here two, or the lines would not be recognised
  // as a table.
  markdown_table(out, {"measure", "value"}, "---|---", rows);
  if (corpus.summary.geometric_mean) {
    fmt::format_to(out, "\nThe ratio is the {}.\n", ratio_method(corpus.summary));
  }

  // Gathers unpaired files, checks that were not applied and one-sided phases under one heading,
  // where the text report prints them in separate places. The notes are built as plain text and go
  // through markdown_text once, when printed.
  std::vector<std::string> notes;
  for (const std::string& name : corpus.only_base_files) {
    notes.push_back(fmt::format("file {}: only in base", name));
  }
  for (const std::string& name : corpus.only_new_files) {
    notes.push_back(fmt::format("file {}: only in new", name));
  }
  for (std::string& line : one_sided(corpus)) notes.push_back(std::move(line));
  if (!notes.empty()) {
    text += "\n### Not compared\n\n";
    for (const std::string& note : notes) fmt::format_to(out, "- {}\n", markdown_text(note));
  }
  // Compared, but under settings or on machines that differ.
  if (const auto differences = setting_lines(corpus); !differences.empty()) {
    text += "\n### Settings and environments that differ\n\n";
    for (const std::string& line : differences) {
      fmt::format_to(out, "- {}\n", markdown_text(line));
    }
  }

  const auto slowdowns = worst_slowdowns(corpus);
  if (!slowdowns.empty()) {
    text += "\n### Worst slowdowns\n\n";
    std::vector<std::vector<std::string>> table;
    for (const CorpusPhase& entry : slowdowns) table.push_back(slowdown_row(corpus, entry));
    // Figures are right-aligned by "---:", while the phase label and the verdict keep the default
    // alignment.
    markdown_table(out, {"phase", "base ms", "new ms", "ratio", "95% CI", "verdict"},
                   "---|---:|---:|---:|---:|---", table);
  }
  const auto growths = largest_growths(corpus);
  if (!growths.empty()) {
    text += "\n### Largest horizon growths\n\n";
    std::vector<std::vector<std::string>> table;
    for (const CorpusPhase& entry : growths) table.push_back(growth_row(corpus, entry));
    markdown_table(out, {"phase", "base", "new", "change"}, "---|---:|---:|---:", table);
  }

  // The opening fence has no line break of its own and takes the one that starts the first phase
  // block. With no phases the two fences would end up on one line, hence the condition. The blank
  // lines around the fence let Markdown be parsed inside the HTML element.
  if (!corpus.phases.empty()) {
    fmt::format_to(out,
                   "\n<details><summary>Every phase ({}, worst first)</summary>\n\n```text{}```\n\n"
                   "</details>\n",
                   corpus.phases.size(), phase_tables(corpus));
  }
  return text;
}

}  // namespace kro_compare
