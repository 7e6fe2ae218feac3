// `kro-compare --history ... --html FILE`: the history as one self-contained HTML page, which opens
// in a browser from a file path with nothing fetched (inline SVG and style; no script, font or
// picture from elsewhere): the change points worst first, the sets with their revisions and the
// differences of machine or settings, and per phase one chart of its series over the sets — the
// runs' spread (minimum to maximum, and the quartiles) behind the median, the change points
// marked, and each set's revision, start time and figures on hover (SVG <title>). The charts of
// the worst kMostOpenCharts phases are open; the others are collapsed (<details>), so that a page
// of hundreds of phases stays usable. Text from results files is escaped for HTML.
//
// Written like every other output (kro_runtime/atomic_file.hpp): complete before it is put at its
// path, so a failed run leaves FILE as it was.
//
//   auto page = write_history_page(history, "history.html");  // finished, not yet at its path
//   ... the report printed ...
//   if (auto done = publish_history_page(*page); !done) report(done.error());
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "history.hpp"
#include "kro_runtime/atomic_file.hpp"

namespace kro_compare {

inline constexpr std::size_t kMostOpenCharts = 20;

std::string render_history_html(const History& history);

// `text` with &, <, >, " and ' as character references, after escaping controls and invalid
// UTF-8 as a terminal gets them.
std::string html_text(std::string_view text);

std::expected<kro_runtime::AtomicFile, std::string> write_history_page(const History& history,
                                                                       const std::string& path);

std::expected<void, std::string> publish_history_page(kro_runtime::AtomicFile& page);

}  // namespace kro_compare
