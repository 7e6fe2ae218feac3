/*
 * Renders an analysed history as a single HTML page with its style and SVG charts inline.
 * render_history_html appends to one string: the failed checks, the table of changes, the
 * differences between sets, a chart per phase and the table of sets. The history arrives sorted
 * worst first and nothing is sorted again; a phase's index plus one is the anchor that links a
 * table row to its chart. Chart stacks one panel per series over a common horizontal scale of
 * sets. write_history_page renders into a file and finishes it, and publish_history_page must
 * follow to publish it.
 */
#include "history_html.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include "comparison_table.hpp"
#include "history_report.hpp"
#include "kro_runtime/printable.hpp"

namespace kro_compare {
namespace {

using Out = std::back_insert_iterator<std::string>;

// The SVG's viewBox equals its width and height, so one unit is one pixel. The plot area is 880 -
// 86 - 12 = 782 wide.
constexpr double kWidth = 880;
constexpr double kLeft = 86;  // room for the axis figures
constexpr double kRight = 12;
constexpr double kPanel = 78;  // height of a series' plot
// The name is drawn 8 above the panel's top edge, and the triangles of change points also stand in
// this space.
constexpr double kGap = 30;    // between panels, for the series' name
constexpr double kFingerprintPanel = 16;
constexpr double kAxis = 22;  // set numbers below the last panel

// kStyle repeats these two colours for the `worse` and `better` classes, so a new colour has to be
// set in both places. Text of class `changed` has a darker shade than kChanged.
constexpr const char* kWorse = "#d62728";
constexpr const char* kBetter = "#2ca02c";
constexpr const char* kChanged = "#ff7f0e";
// Fingerprints by first appearance in the series.
constexpr std::array kPalette = {"#1f77b4", "#9467bd", "#8c564b", "#e377c2",
                                 "#7f7f7f", "#bcbd22", "#17becf", "#ff9896"};

// Passed to the formatter as an argument and not as part of a format string, so its braces need no
// doubling. The columns and hit lines are `transparent` and not `none`, because an unpainted shape
// does not react to the pointer by default. Drawings of class `data` ignore the pointer, so it
// reaches the set's column beneath them.
constexpr std::string_view kStyle = R"(
body { font-family: sans-serif; margin: 1.5em; color: #222; max-width: 1100px; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; font-size: 0.9em; }
th, td { border-bottom: 1px solid #ddd; padding: 0.2em 0.6em; text-align: left; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.worse { color: #d62728; } .better { color: #2ca02c; } .changed { color: #c85a00; }
details { margin: 0.3em 0; } summary { cursor: pointer; }
section, details { border-top: 1px solid #eee; padding-top: 0.3em; }
svg { display: block; margin: 0.3em 0 1em; }
svg text { font-size: 11px; fill: #444; }
svg .data { pointer-events: none; }
svg .set { fill: transparent; }
svg .set:hover { fill: rgba(0, 0, 0, 0.06); }
svg .change-point line.hit { stroke: transparent; stroke-width: 9; }
.note { color: #555; font-size: 0.9em; }
)";

// Whole pixels: finer positions would not show, and the page of hundreds of charts stays small.
std::string num(double v) { return fmt::format("{:.0f}", v); }

// A series' value for the axis and the hover text.
std::string value_text(SeriesKind kind, double value) {
  return is_timing(kind) ? figure_text(value) : fmt::format("{:.0f}", value);
}

// The names must match classes in kStyle; both the table rows and the SVG groups use them.
const char* change_class(const HistoryChange& c) {
  if (c.series == SeriesKind::Fingerprint) return "changed";
  return c.regression() ? "worse" : "better";
}

// The classes set only the text colour, which SVG strokes and fills do not take up by themselves,
// so the chart writes the colour into each element.
const char* change_colour(const HistoryChange& c) {
  if (c.series == SeriesKind::Fingerprint) return kChanged;
  return c.regression() ? kWorse : kBetter;
}

// Returns plain text with a bare "->" in it, so the caller has to pass it through html_text. The
// percentage is left out for fingerprints, which have no ratio, and p appears only where a test
// gave one.
std::string change_summary(const History& h, const HistoryChange& c) {
  std::string text =
      fmt::format("change point of {}: from set {}, revisions {} -> {}, {} -> {}",
                  series_name(c.series), set_label(h, c.set), h.sets[c.previous_set].revision,
                  h.sets[c.set].revision, c.before_text, c.after_text);
  if (c.series != SeriesKind::Fingerprint) text += fmt::format(" ({})", change_text(c.ratio));
  if (c.p) text += fmt::format(", p={:.3g}", *c.p);
  return text;
}

// Draws one phase as a column of panels, one per series, with set s at the same x in each. It
// keeps references only, so the history and the phase must outlive it; the phase must belong to
// that history, as its change indices point into h_.changes.
class Chart {
 public:
  Chart(const History& h, const HistoryPhase& phase) : h_(h), phase_(phase) {
    // The width of one set's column: 10 sets give 782 / 10 = 78.2. The history needs at least one
    // set.
    step_ = (kWidth - kLeft - kRight) / static_cast<double>(h.sets.size());
  }

  // `figures`: each set's hover text tells this phase's figures as well as the set's revision.
  void render(Out out, bool figures) const {
    // Adds up the same steps as the drawing loop below, and the two must stay alike. Two value
    // panels and a fingerprint panel give 2 * (78 + 30) + (16 + 30) + 22 = 284.
    double height = 0;
    for (const HistorySeries& s : phase_.series) height += panel_height(s) + kGap;
    height += kAxis;
    fmt::format_to(out,
                   "<svg class=\"chart\" width=\"{0}\" "
                   "height=\"{1}\" viewBox=\"0 0 {0} {1}\" role=\"img\">\n",
                   num(kWidth), num(height));
    fmt::format_to(out, "<title>{}</title>\n", html_text(phase_.label));
    // SVG paints in document order, so the columns go first; the change points drawn later lie
    // above them and keep their own hover text.
    hover_columns(out, height - kAxis, figures);
    double top = 0;
    for (const HistorySeries& s : phase_.series) {
      panel(out, s, top + kGap);
      top += panel_height(s) + kGap;
    }
    axis(out, top);
    fmt::format_to(out, "</svg>\n");
  }

 private:
  static double panel_height(const HistorySeries& s) {
    return s.kind == SeriesKind::Fingerprint ? kFingerprintPanel : kPanel;
  }

  // The middle of the set's column, hence the 0.5: with 10 sets, set 0 lies at 86 + 39.1 = 125.1.
  double x(std::size_t set) const { return kLeft + (static_cast<double>(set) + 0.5) * step_; }

  // One column per set, under everything, whose title tells the set (and the figures).
  void hover_columns(Out out, double bottom, bool figures) const {
    // Indexed by set and not by point, so that a set without the phase still gets a column and its
    // text.
    std::vector<std::string> lines(h_.sets.size());
    for (std::size_t s = 0; s < h_.sets.size(); ++s) {
      const HistorySetInfo& set = h_.sets[s];
      lines[s] = fmt::format("set {}\nrevision {}{}", set_label(h_, s), set.revision,
                             set.start_time.empty() ? "" : "\nstarted " + set.start_time);
    }
    for (const std::size_t s : phase_.missing) lines[s] += "\nphase not in this set";
    // Without `figures` the loop runs over an empty list. The conditional yields a temporary, a
    // copy of the series when `figures` is set, and the range-for keeps it alive to the end of the
    // loop.
    for (const HistorySeries& series : figures ? phase_.series : std::vector<HistorySeries>{}) {
      for (const SeriesPoint& p : series.points) {
        if (series.kind == SeriesKind::Fingerprint) {
          lines[p.set] += fmt::format("\n{} {}", series_name(series.kind), p.fingerprint);
        } else if (is_timing(series.kind)) {
          lines[p.set] +=
              fmt::format("\n{} {} (runs {}..{})", series_name(series.kind), figure_text(p.value),
                          figure_text(p.low), figure_text(p.high));
        } else {
          lines[p.set] += fmt::format("\n{} {:.0f}", series_name(series.kind), p.value);
        }
      }
    }
    // Each column starts 4 above the first panel, at y = 26, and is bottom - 22 high, so it ends 4
    // below the last panel.
    for (std::size_t s = 0; s < h_.sets.size(); ++s) {
      fmt::format_to(out,
                     "<rect class=\"set\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\">"
                     "<title>{}</title></rect>\n",
                     num(kLeft + static_cast<double>(s) * step_), num(kGap - 4), num(step_),
                     num(bottom - kGap + 8), html_text(lines[s]));
    }
  }

  // `top` is the upper edge of the frame, not of the gap that holds the name. The change points
  // are drawn after the data, so their lines lie on top.
  void panel(Out out, const HistorySeries& s, double top) const {
    const double height = panel_height(s);
    fmt::format_to(out, "<text x=\"{}\" y=\"{}\" font-weight=\"bold\">{}</text>\n", num(kLeft),
                   num(top - 8), series_name(s.kind));
    fmt::format_to(out,
                   "<rect class=\"data\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" "
                   "fill=\"none\" stroke=\"#ccc\"/>\n",
                   num(kLeft), num(top), num(kWidth - kLeft - kRight), num(height));
    if (s.kind == SeriesKind::Fingerprint) {
      fingerprints(out, s, top);
    } else {
      values(out, s, top, height);
    }
    for (const std::size_t index : phase_.changes) {
      const HistoryChange& c = h_.changes[index];
      if (c.series != s.kind) continue;
      // Halfway between the two sets that the change separates. If it runs from index 3 to index 5
      // because the phase is missing from set index 4, the line falls on the middle of that empty
      // column.
      const double at = (x(c.previous_set) + x(c.set)) / 2;
      // The first line is invisible and 9 wide, and gives the pointer something to hit; the second
      // is the dashed one that shows. The path is a triangle whose tip touches the panel's top
      // edge.
      fmt::format_to(out,
                     "<g class=\"change-point {0}\"><title>{1}</title>"
                     "<line class=\"hit\" x1=\"{2}\" y1=\"{3}\" x2=\"{2}\" y2=\"{4}\"/>"
                     "<line x1=\"{2}\" y1=\"{3}\" x2=\"{2}\" y2=\"{4}\" stroke=\"{5}\" "
                     "stroke-width=\"2\" stroke-dasharray=\"5 3\"/>"
                     "<path d=\"M{2} {3}l-5 -7h10z\" fill=\"{5}\"/></g>\n",
                     change_class(c), html_text(change_summary(h_, c)), num(at), num(top),
                     num(top + height), change_colour(c));
    }
  }

  void values(Out out, const HistorySeries& s, double top, double height) const {
    // The range comes from the runs' minimum and maximum, not from the medians, so the bands fit
    // inside the panel.
    double low = s.points.front().low;
    double high = s.points.front().high;
    for (const SeriesPoint& p : s.points) {
      low = std::min(low, p.low);
      high = std::max(high, p.high);
    }
    // Runs from 10 to 20 get a pad of 0.8 and an axis from 9.2 to 20.8. A flat series at 100 gets
    // 95 to 105, and one at 0 gets 0 to 1; the pad of at least 1 there keeps y from dividing by
    // zero.
    const double pad = high > low ? (high - low) * 0.08 : std::max(1.0, high * 0.05);
    const double bottom_value = std::max(0.0, low - pad);
    const double top_value = high + pad;
    // SVG's y grows downwards, so the scale is turned over: top_value lands on `top` and
    // bottom_value on `top + height`.
    const auto y = [&](double v) {
      return top + height - (v - bottom_value) / (top_value - bottom_value) * height;
    };
    fmt::format_to(out, "<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", num(kLeft - 4),
                   num(top + 10), value_text(s.kind, top_value));
    fmt::format_to(out, "<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", num(kLeft - 4),
                   num(top + height), value_text(s.kind, bottom_value));
    // Runs split by gaps where the phase is missing, so that no line crosses them.
    std::vector<std::vector<const SeriesPoint*>> runs;
    // Points in sets 0, 1 and 3 give the runs {0, 1} and {3}. The test for i == 0 comes first: it
    // guards the look back at i - 1 and makes sure that runs.back() exists.
    for (std::size_t i = 0; i < s.points.size(); ++i) {
      if (i == 0 || s.points[i].set != s.points[i - 1].set + 1) runs.emplace_back();
      runs.back().push_back(&s.points[i]);
    }
    // Half the width of the mark for a lone point. It is 6 until columns become narrower than 12;
    // with 100 sets the column is 7.82 wide and the half is 3.91, so marks do not spill into the
    // next column.
    const double half = std::min(step_ * 0.5, 6.0);
    for (const auto& run : runs) {
      if (is_timing(s.kind)) {
        // The wide band goes first, since the quartile band is painted over it.
        band(out, run, y, half, &SeriesPoint::low, &SeriesPoint::high, "#c6dbef");
        band(out, run, y, half, &SeriesPoint::q1, &SeriesPoint::q3, "#9ecae1");
      }
      std::string line;
      const SeriesPoint* previous = nullptr;
      for (const SeriesPoint* p : run) {
        if (previous == nullptr) {
          // A path with only a move draws nothing, so a lone point starts half a mark to the left
          // and gets a short dash through its middle.
          line = fmt::format("M{} {}", num(x(p->set) - (run.size() == 1 ? half : 0)),
                             num(y(p->value)));
          if (run.size() == 1) line += fmt::format("h{}", num(2 * half));
        } else if (is_timing(s.kind)) {
          line += fmt::format("L{} {}", num(x(p->set)), num(y(p->value)));
        } else if (p->value != previous->value) {
          // Exact values hold until the next set: a step.
          line += fmt::format("H{}V{}", num((x(previous->set) + x(p->set)) / 2), num(y(p->value)));
        }
        previous = p;
      }
      // Equal values add no segment, so without this stroke a line would end at its last step, and
      // a constant run would not show at all. A lone point already has its dash.
      if (!is_timing(s.kind) && run.size() > 1) {
        line += fmt::format("H{}", num(x(run.back()->set) + half));
      }
      fmt::format_to(out,
                     "<path class=\"data\" d=\"{}\" fill=\"none\" stroke=\"#08519c\" "
                     "stroke-width=\"1.5\"/>\n",
                     line);
    }
  }

  // The area between two of the points' figures, as a polygon out and back.
  template <class Y>
  void band(Out out, const std::vector<const SeriesPoint*>& run, const Y& y, double half,
            double SeriesPoint::*lower, double SeriesPoint::*upper, const char* colour) const {
    // The upper figures run left to right and the lower ones back, so two sets give upper 0, upper
    // 1, lower 1, lower 0. A lone point would make a shape without width, so each of its figures
    // is written twice, half a mark to either side, which gives a rectangle.
    std::string points;
    const bool single = run.size() == 1;
    for (const SeriesPoint* p : run) {
      if (single) points += fmt::format("{},{} ", num(x(p->set) - half), num(y(p->*upper)));
      points += fmt::format("{},{} ", num(x(p->set) + (single ? half : 0)), num(y(p->*upper)));
    }
    for (auto it = run.rbegin(); it != run.rend(); ++it) {
      const SeriesPoint* p = *it;
      points += fmt::format("{},{} ", num(x(p->set) + (single ? half : 0)), num(y(p->*lower)));
      if (single) points += fmt::format("{},{} ", num(x(p->set) - half), num(y(p->*lower)));
    }
    // Drops the trailing space; a run holds at least one point, so the string is not empty.
    points.pop_back();
    fmt::format_to(out, "<polygon class=\"data\" points=\"{}\" fill=\"{}\"/>\n", points, colour);
  }

  // One bar per stretch of sets with the same fingerprint, coloured by fingerprint.
  void fingerprints(Out out, const HistorySeries& s, double top) const {
    // Gives each fingerprint a number when it first appears. Since emplace leaves an existing
    // entry alone, a program that comes back gets its old colour: A, B, A are drawn as 0, 1, 0.
    std::map<std::string, std::size_t> colour;
    for (std::size_t i = 0; i < s.points.size();) {
      std::size_t j = i + 1;
      // The second condition ends the bar at a set without the phase, even if the fingerprint is
      // the same on the other side.
      while (j < s.points.size() && s.points[j].fingerprint == s.points[i].fingerprint &&
             s.points[j].set == s.points[j - 1].set + 1) {
        ++j;
      }
      const std::size_t index =
          colour.emplace(s.points[i].fingerprint, colour.size()).first->second;
      // Reaching 0.4 of a column to each side of the centres leaves a fifth of a column between
      // neighbouring bars. With very many sets the width is still held at 1 or more, so a bar does
      // not vanish.
      const double from = x(s.points[i].set) - step_ * 0.4;
      const double to = x(s.points[j - 1].set) + step_ * 0.4;
      fmt::format_to(out,
                     "<rect class=\"data\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" "
                     "fill=\"{}\"/>\n",
                     num(from), num(top + 3), num(std::max(1.0, to - from)),
                     num(kFingerprintPanel - 6), kPalette[index % kPalette.size()]);
      // Goes on from the first point outside the bar. The palette has eight colours, so a ninth
      // fingerprint shares the colour of the first.
      i = j;
    }
  }

  // Set numbers under the panels, at most about twelve.
  void axis(Out out, double top) const {
    const std::size_t n = h_.sets.size();
    // Twelfths rounded up: 12 sets label each one, 13 sets every second one (7 labels), 30 sets
    // every third (10 labels).
    const std::size_t every = std::max<std::size_t>(1, (n + 11) / 12);
    for (std::size_t s = 0; s < n; s += every) {
      fmt::format_to(out, "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n", num(x(s)),
                     num(top + 14), s + 1);
    }
    fmt::format_to(out, "<text x=\"{}\" y=\"{}\" text-anchor=\"end\">set</text>\n", num(kLeft - 4),
                   num(top + 14));
  }

  const History& h_;
  const HistoryPhase& phase_;
  double step_ = 1;
};

void change_table(Out out, const History& h) {
  if (h.changes.empty()) {
    fmt::format_to(out, "<p>No change points.</p>\n");
    return;
  }
  fmt::format_to(out,
                 "<table class=\"changes\"><thead><tr><th>phase</th><th>series</th>"
                 "<th>from set</th><th>revisions</th><th>before</th><th>after</th>"
                 "<th>change</th><th>p</th></tr></thead><tbody>\n");
  // The link's number must equal the id that render_history_html gives the phase's section. It
  // does, because both are the index into h.phases plus one. A row without a p-value says "exact",
  // as no test stands behind it.
  for (const HistoryChange& c : h.changes) {
    fmt::format_to(out,
                   "<tr class=\"{}\"><td><a href=\"#phase-{}\">{}</a></td><td>{}</td><td>{}</td>"
                   "<td>{} &#8594; {}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
                   "<td class=\"n\">{}</td><td class=\"n\">{}</td></tr>\n",
                   change_class(c), c.phase + 1, html_text(h.phases[c.phase].label),
                   series_name(c.series), html_text(set_label(h, c.set)),
                   html_text(h.sets[c.previous_set].revision), html_text(h.sets[c.set].revision),
                   html_text(c.before_text), html_text(c.after_text),
                   c.series == SeriesKind::Fingerprint ? "changed" : change_text(c.ratio),
                   c.p ? fmt::format("{:.3g}", *c.p) : "exact");
  }
  fmt::format_to(out, "</tbody></table>\n");
}

void set_table(Out out, const History& h) {
  fmt::format_to(out,
                 "<table class=\"sets\"><thead><tr><th>set</th><th>path</th><th>revision</th>"
                 "<th>started</th><th>differs from the set before</th></tr></thead><tbody>\n");
  for (std::size_t s = 0; s < h.sets.size(); ++s) {
    const HistorySetInfo& set = h.sets[s];
    std::string differences;
    for (const std::string& d : set.differences) {
      // Each difference is escaped before the tags are put between them; escaping the joined text
      // would show "<br>" as words. The cell is therefore written below without a further
      // html_text.
      differences += (differences.empty() ? "" : "<br>") + html_text(d);
    }
    fmt::format_to(out,
                   "<tr><td class=\"n\">{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                   s + 1, html_text(set.path), html_text(set.revision),
                   html_text(set.start_time.empty() ? "unknown" : set.start_time), differences);
  }
  fmt::format_to(out, "</tbody></table>\n");
}

// The result is markup with the label already escaped and the dashes as entities, so callers
// insert it as it is. Both parts can appear: "x.json phase 3 — 1 change point — not in 2 of 9
// sets".
std::string phase_heading(const History& h, const HistoryPhase& phase) {
  std::string text = html_text(phase.label);
  if (!phase.changes.empty()) {
    text += fmt::format(" &#8212; {} change point{}", phase.changes.size(),
                        phase.changes.size() == 1 ? "" : "s");
  }
  if (!phase.missing.empty()) {
    text += fmt::format(" &#8212; not in {} of {} sets", phase.missing.size(), h.sets.size());
  }
  return text;
}

}  // namespace

// Escaping is done in one pass, so the "&" of an entity just written is not escaped again. Calling
// this twice on a text would do that: "a<b" becomes "a&lt;b" and then "a&amp;lt;b". With both
// kinds of quote replaced, the result also fits inside a quoted attribute.
std::string html_text(std::string_view text) {
  std::string out;
  for (const char c : kro_runtime::printable(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string render_history_html(const History& h) {
  std::string page;
  // Copies of this iterator all append to `page`, so the helpers take it by value and the iterator
  // that format_to returns can be dropped.
  auto out = std::back_inserter(page);
  fmt::format_to(out,
                 "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                 "<title>kro-compare history: {} sets, {} phases</title>\n<style>{}</style>\n"
                 "</head>\n<body>\n<h1>kro-compare history</h1>\n",
                 h.sets.size(), h.phases.size(), kStyle);
  // front() and back() need at least one set, which a history returned by analyse_history has,
  // since it fails on an empty list.
  fmt::format_to(out, "<p>{} sets from {} to {}, {} phases, {} change point{}.</p>\n",
                 h.sets.size(), html_text(h.sets.front().revision),
                 html_text(h.sets.back().revision), h.phases.size(), h.changes.size(),
                 h.changes.size() == 1 ? "" : "s");
  if (!h.failures.empty()) {
    fmt::format_to(out, "<p class=\"worse\"><strong>{} failed check{}:</strong></p>\n<ul>\n",
                   h.failures.size(), h.failures.size() == 1 ? "" : "s");
    for (const std::string& f : h.failures) fmt::format_to(out, "<li>{}</li>\n", html_text(f));
    fmt::format_to(out, "</ul>\n");
  }
  fmt::format_to(out, "<h2>Change points, worst first</h2>\n");
  change_table(out, h);
  fmt::format_to(out, "<p class=\"note\">Found by {}.</p>\n", html_text(history_method(h)));
  // Collected first, so that the heading appears only when there is something to list. The count
  // starts at 1 because the first set has none before it to differ from. The lines stay plain text
  // here and are escaped when written.
  std::vector<std::string> differences;
  for (std::size_t i = 1; i < h.sets.size(); ++i) {
    for (const std::string& d : h.sets[i].differences) {
      differences.push_back(fmt::format("set {}: {}", set_label(h, i), d));
    }
  }
  if (!differences.empty()) {
    fmt::format_to(out, "<h2>Sets whose machine or settings differ</h2>\n<ul>\n");
    for (const std::string& d : differences) fmt::format_to(out, "<li>{}</li>\n", html_text(d));
    fmt::format_to(out, "</ul>\n");
  }
  fmt::format_to(
      out,
      "<h2>Phases</h2>\n<p class=\"note\">Per set: the median (line), the runs' quartiles "
      "(dark band) and minimum to maximum (light band); horizons and gaps hold until the next "
      "set; fingerprints coloured by value. Change points: <span class=\"worse\">slower or "
      "longer</span>, <span class=\"better\">faster or shorter</span>, <span "
      "class=\"changed\">other program</span>. Point at a set for its revision (and in the open "
      "charts its figures), at a "
      "change point for its numbers. {}</p>\n",
      h.phases.size() > kMostOpenCharts
          ? fmt::format("The charts after the worst {} phases are collapsed.", kMostOpenCharts)
          : std::string());
  for (std::size_t i = 0; i < h.phases.size(); ++i) {
    const HistoryPhase& phase = h.phases[i];
    // The phases come worst first, so the open charts are those with the worst changes, followed
    // by phases without any if there is room.
    const bool open = i < kMostOpenCharts;
    if (open) {
      fmt::format_to(out, "<section id=\"phase-{}\">\n<h3>{}</h3>\n", i + 1,
                     phase_heading(h, phase));
    } else {
      // Carries the same form of id as an open section, so links from the table work for both
      // kinds.
      fmt::format_to(out, "<details id=\"phase-{}\">\n<summary>{}</summary>\n", i + 1,
                     phase_heading(h, phase));
    }
    // A collapsed chart is drawn in full, but its hover texts leave out the figures.
    Chart(h, phase).render(out, open);
    fmt::format_to(out, "{}\n", open ? "</section>" : "</details>");
  }
  fmt::format_to(out, "<h2>Sets</h2>\n<details>\n<summary>{} sets, oldest first</summary>\n",
                 h.sets.size());
  set_table(out, h);
  fmt::format_to(out, "</details>\n</body>\n</html>\n");
  return page;
}

// Leaves the file finished but not published. A caller can therefore do the rest of its work
// first, and a failure in between does not replace an older page at `path`. Errors name the path
// in printable form.
std::expected<kro_runtime::AtomicFile, std::string> write_history_page(const History& history,
                                                                       const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("{}: cannot write: {}", kro_runtime::printable(path), why));
  };
  auto file = kro_runtime::AtomicFile::create(path);
  if (!file) return fail(file.error().os_error());
  file->write(render_history_html(history));
  if (auto done = file->finish(); !done) return fail(done.error().os_error());
  // The file is moved out of its own result, whose error type is not the string that this function
  // returns.
  return std::move(*file);
}

// Takes the file that write_history_page returned, already finished. It is passed by reference, so
// the caller still owns it afterwards, whether this succeeds or fails.
std::expected<void, std::string> publish_history_page(kro_runtime::AtomicFile& page) {
  if (auto done = page.publish(); !done) {
    return std::unexpected(fmt::format("{}: cannot write: {}", kro_runtime::printable(page.path()),
                                       done.error().os_error()));
  }
  return {};
}

}  // namespace kro_compare
