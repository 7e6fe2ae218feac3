// Markdown pieces shared by the reports: text that shows as written, tables, and the list of
// failed checks.
#pragma once

#include <iterator>
#include <string>
#include <vector>

namespace kro_compare {

// Punctuation with a meaning is escaped, and so are control characters (a newline would end a
// list item or a table row).
std::string markdown_text(const std::string& text);

// A table whose cells are escaped; `align` is the rule line between the bars, e.g. "---|---:".
void markdown_table(std::back_insert_iterator<std::string> out,
                    const std::vector<std::string>& heading, const std::string& align,
                    const std::vector<std::vector<std::string>>& rows);

// "**N failed checks:**" and a list item per failure; nothing when none failed.
void markdown_failures(std::back_insert_iterator<std::string> out,
                       const std::vector<std::string>& failures);

}  // namespace kro_compare
