#pragma once

#include <string_view>

// A strict reading of XML 1.0 well-formedness for what the report files
// write (a declaration, elements, attributes, text, character and the five
// named references; no comments, CDATA or doctype), written apart from the
// writer so that the fuzz targets can check its output: valid UTF-8, only
// characters XML allows, no raw '<' or stray '&', quoted attributes, every
// element closed in order, one root.
namespace morvalen::fuzz {

[[nodiscard]] bool IsWellFormedXml(std::string_view text);

}  // namespace morvalen::fuzz
