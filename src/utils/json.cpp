#include "utils/json.hpp"

#include <fmt/format.h>

#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::utils::json {

namespace {

// U+2028 to U+202E and U+2066 to U+2069 as UTF-8 (E2 80 A8-AE, E2 81 A6-A9):
// the line and paragraph separators and the bidirectional controls.
bool separatorOrBidiControl(std::string_view text) {
    if (text.size() < 3 || text[0] != '\xE2') return false;
    const auto second = static_cast<unsigned char>(text[1]);
    const auto third = static_cast<unsigned char>(text[2]);
    return (second == 0x80 && third >= 0xA8 && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

// Characters that are safe in JSON but not when the text lands in HTML or
// JavaScript, or is shown on a terminal.
std::string escapeForEmbedding(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '#' && text.compare(i, 3, "##[") == 0) {
            // A CI runner reads "##[" anywhere in a log line as a command.
            out += "\\u0023";
        } else if (separatorOrBidiControl(std::string_view(text).substr(i))) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            const auto third = static_cast<unsigned char>(text[i + 2]);
            out += fmt::format("\\u{:04x}", 0x2000u | ((second & 0x3Fu) << 6) | (third & 0x3Fu));
            i += 2;
        } else if (c == '\xC2' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // The dump is valid UTF-8, so 0xC2 here always leads a two-byte character.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// Records nest a few levels; a text nested deeper than this is refused before
// parsing, as each level costs the parser about 80 bytes (a 32 MiB answer of
// "[" would otherwise take gigabytes).
constexpr std::size_t kMaxDepth = std::size_t{1} << 20;

bool exceedsMaxDepth(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string invalidCharacter(char c, std::size_t offset) {
    const auto byte = static_cast<unsigned char>(c);
    return fmt::format("invalid character '{}' at offset {} of JSON input",
                       std::isprint(byte) ? std::string(1, c) : fmt::format("\\x{:02x}", byte), offset);
}

std::string typeName(const Value& value) {
    switch (value.type()) {
        case Value::value_t::object: return "object";
        case Value::value_t::array: return "array";
        case Value::value_t::string: return "string";
        case Value::value_t::boolean: return "bool";
        case Value::value_t::null: return "null";
        default: return "number";
    }
}

}  // namespace

std::expected<Value, std::string> Parse(std::string_view text) {
    // The parser would stop at a NUL byte as if the text ended there.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(invalidCharacter('\0', nul + 1));
    if (exceedsMaxDepth(text)) return std::unexpected("exceeded max depth");
    // Every failure of the library is a text that is not well-formed input,
    // whatever exception reports it (a number beyond the range of a double
    // comes as out_of_range, not parse_error); none may leave the reader.
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const Value::parse_error& error) {
        if (std::string_view(error.what()).find("unexpected end of input") != std::string_view::npos ||
            error.byte > text.size()) {
            return std::unexpected("unexpected end of JSON input");
        }
        return std::unexpected(invalidCharacter(text[error.byte == 0 ? 0 : error.byte - 1], error.byte));
    } catch (const Value::out_of_range&) {
        return std::unexpected("number out of range in JSON input");
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("invalid JSON input: {}", error.what()));
    }
}

std::string Write(const Ordered& value) {
    return escapeForEmbedding(value.dump(-1, ' ', false, Ordered::error_handler_t::replace));
}

std::string WriteIndented(const Ordered& value) {
    return escapeForEmbedding(value.dump(2, ' ', false, Ordered::error_handler_t::replace));
}

const Value* Decoder::Member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    if (auto it = object.find(key); it != object.end()) return &*it;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (EqualFoldAscii(it.key(), key)) return &*it;
    }
    return nullptr;
}

bool Decoder::ExpectObject(const Value& value, std::string_view type) {
    if (value.is_object()) return true;
    if (!value.is_null()) Fail(fmt::format("json: cannot unmarshal {} into value of type {}", typeName(value), type));
    return false;
}

bool IsMeasurement(const Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxMilliseconds);
    return value.is_number_integer() && utils::IsMeasurement(value.get<std::int64_t>());
}

void Decoder::CheckFigure(const Value& object, std::string_view key, bool map) {
    if (unusableFigure_) return;
    const Value* member = Member(object, key);
    if (!map) {
        if (member == nullptr || !IsMeasurement(*member)) FigureUnusable(std::string(key));
        return;
    }
    if (member == nullptr || member->is_null()) return;
    if (!member->is_object()) return FigureUnusable(std::string(key));
    for (const auto& [name, time] : member->items()) {
        if (!IsMeasurement(time)) {
            const std::string_view noun = key.ends_with('s') ? key.substr(0, key.size() - 1) : key;
            return FigureUnusable(std::string(noun) + " " + ForTerminal(name));
        }
    }
}

void Decoder::TypeError(const Value& value, std::string_view type) {
    Fail(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", typeName(value), field_, type));
}

void DecodeValue(Decoder& decoder, const Value& value, std::string& out) {
    if (value.is_null()) return;
    if (!value.is_string()) return decoder.TypeError(value, "string");
    out = value.get<std::string>();
}

void DecodeValue(Decoder& decoder, const Value& value, std::int64_t& out) {
    if (value.is_null()) return;
    if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
        out = value.get<std::int64_t>();
        return;
    }
    decoder.TypeError(value, "int64");
}

void DecodeValue(Decoder& decoder, const Value& value, bool& out) {
    if (value.is_null()) return;
    if (!value.is_boolean()) return decoder.TypeError(value, "bool");
    out = value.get<bool>();
}

void DecodeValue(Decoder& decoder, const Value& value, double& out) {
    if (value.is_null()) return;
    if (!value.is_number()) return decoder.TypeError(value, "number");
    out = value.get<double>();
}

}  // namespace morvalen::utils::json
