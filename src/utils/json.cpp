#include "utils/json.hpp"

#include <fmt/format.h>

#include "utils/strings.hpp"

namespace morvalen::utils::json {

namespace {

// Characters that are safe in JSON but not when the text lands in HTML or JavaScript.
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
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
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
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const Value::parse_error& error) {
        if (std::string_view(error.what()).find("unexpected end of input") != std::string_view::npos ||
            error.byte > text.size()) {
            return std::unexpected("unexpected end of JSON input");
        }
        const char c = text[error.byte == 0 ? 0 : error.byte - 1];
        return std::unexpected(fmt::format(
            "invalid character '{}' at offset {} of JSON input",
            std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : fmt::format("\\x{:02x}", c), error.byte));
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

}  // namespace morvalen::utils::json
