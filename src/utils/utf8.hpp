#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// UTF-8 read strictly, as terminals and XML parsers read it.
namespace morvalen::utils {

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;  // bytes of its sequence, 1 to 4
};

// The code point whose valid UTF-8 sequence starts `text`; none when `text`
// is empty or starts with anything else (an overlong form, a surrogate, a
// value above U+10FFFF, a truncated or stray byte).
[[nodiscard]] std::optional<CodePoint> DecodeUtf8(std::string_view text);

}  // namespace morvalen::utils
