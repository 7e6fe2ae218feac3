// Reading kro-tests' printed report in the program tests: lines, their key=value fields, and
// the text with every timing masked (timings differ from run to run, nothing else may).
#pragma once

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace report_text {

inline std::string mask_timings(const std::string& out) {
  static const std::regex figure("(Ms=)[0-9]+\\.[0-9]{3}(?=[ \n])");
  return std::regex_replace(out, figure, "$1*");
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::map<std::string, std::string> fields_of(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

}  // namespace report_text
