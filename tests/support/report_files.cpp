/*
 * Runs external tools on report files, with an empty environment, and counts substrings in text.
 */
#include "support/report_files.hpp"

namespace morvalen::testing {

CliResult CheckJunitFile(const std::string& path) {
    return RunProgram("/usr/bin/xmllint", {"xmllint", "--noout", "--schema", MORVALEN_JUNIT_SCHEMA, path}, {});
}

CliResult RenderMarkdownFile(const std::string& path) {
    return RunProgram("/usr/bin/cmark-gfm", {"cmark-gfm", "--extension", "table", path}, {});
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    // Overlapping matches count, as the search resumes one character on: "aa" occurs twice in
    // "aaa".
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace morvalen::testing
