/*
 * Builds pieces of Markdown for the reports. Table cells and failure messages pass through
 * markdown_text, while headings and the rule line are written as the caller gives them.
 */
#include "markdown_text.hpp"

#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kro_runtime/printable.hpp"

namespace kro_compare {

std::string markdown_text(const std::string& text) {
  std::string escaped;
  // Escaping works on what printable returns, so a backslash in its output is escaped too. For
  // example, a|b becomes a\|b and stays within one table cell.
  for (const char c : kro_runtime::printable(text)) {
    if (std::string_view("\\`*_[]<>|#").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void markdown_table(std::back_insert_iterator<std::string> out,
                    const std::vector<std::string>& heading, const std::string& align,
                    const std::vector<std::vector<std::string>>& rows) {
  fmt::format_to(out, "| {} |\n|{}|\n", fmt::join(heading, " | "), align);
  for (const auto& row : rows) {
    // A row's length is not compared with the heading's; the caller keeps them equal.
    std::vector<std::string> cells;
    for (const std::string& cell : row) cells.push_back(markdown_text(cell));
    fmt::format_to(out, "| {} |\n", fmt::join(cells, " | "));
  }
}

void markdown_failures(std::back_insert_iterator<std::string> out,
                       const std::vector<std::string>& failures) {
  if (failures.empty()) return;
  fmt::format_to(out, "\n**{} failed {}:**\n\n", failures.size(),
                 failures.size() == 1 ? "check" : "checks");
  for (const std::string& failure : failures) fmt::format_to(out, "- {}\n", markdown_text(failure));
}

}  // namespace kro_compare
