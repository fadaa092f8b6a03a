#pragma once

#include <cstddef>
#include <string>

#include "support/cli_runner.hpp"

// The report files of the gate and of `compare` read the way a CI system
// reads them: JUnit XML checked against a JUnit schema, Markdown rendered by
// a GitHub-flavoured renderer.
namespace morvalen::testing {

// xmllint's verdict on a JUnit file checked against tests/junit.xsd: status 0
// when the file is well-formed and valid.
CliResult CheckJunitFile(const std::string& path);

// The HTML cmark-gfm (with tables) makes of a Markdown file; the status is
// not 0 when it failed.
CliResult RenderMarkdownFile(const std::string& path);

// How many times `part` occurs in `text`.
std::size_t Occurrences(const std::string& text, const std::string& part);

}  // namespace morvalen::testing
