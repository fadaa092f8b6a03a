#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/record_fields.hpp"
#include "utils/strings.hpp"

// The JSON form of every file and wire record:
// - written compact, record keys in field order, map keys in byte order,
//   "<", ">", "&", U+2028 and U+2029 escaped, and so are the C1 controls
//   U+0080 to U+009F (some terminals read U+009B as the start of a control
//   sequence) and the bidirectional embedding, override and isolate controls
//   (U+202A to U+202E, U+2066 to U+2069), which reorder what a reader sees;
//   invalid UTF-8 replaced by U+FFFD;
//   an absent (std::nullopt) map or list as null, an empty one as {} or [];
// - read leniently: unknown keys ignored, keys matched exactly or else without
//   regard to case, missing keys and null leave fields as they were (null makes
//   a map or list absent), a value of the wrong type fails the read while the
//   other fields are still filled.
namespace morvalen::utils::json {

using Value = nlohmann::json;            // parsed input
using Ordered = nlohmann::ordered_json;  // output, keys in insertion order

[[nodiscard]] std::expected<Value, std::string> Parse(std::string_view text);

std::string Write(const Ordered& value);
// Two blanks per level, one blank after each colon, empty [] and {} inline.
std::string WriteIndented(const Ordered& value);

// Whether `value` is a measurement: an integer from 0 to kMaxMilliseconds.
bool IsMeasurement(const Value& value);

// Collects the first error of a read; later fields are still filled.
class Decoder {
public:
    void Fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }
    [[nodiscard]] const std::optional<std::string>& Error() const { return error_; }

    // The member `key` of `object`: exact match first, then case-insensitive.
    static const Value* Member(const Value& object, std::string_view key);

    // Checks that `value` can fill a record named `type`; null or not an object: false.
    bool ExpectObject(const Value& value, std::string_view type);

    // Fills `out` from the member `key`, when present.
    template <class T>
    void Field(const Value& object, std::string_view key, T& out);

    void TypeError(const Value& value, std::string_view type);

    // The first field read as a figure (Reading::Milliseconds) that is not
    // one: "wallTime", "layers", "layer <name>" or "the <record>"; the field
    // is still read as typed, so other readers keep what they read.
    [[nodiscard]] const std::optional<std::string>& UnusableFigure() const { return unusableFigure_; }
    // Checks the member `key` of `object` as a figure, or as a map of them
    // when `map` is true (an element is named by the key in the singular:
    // "layer sql" in "layers").
    void CheckFigure(const Value& object, std::string_view key, bool map);
    // A record with figures that is no object: "the trace".
    void RecordUnusable(std::string_view type) { FigureUnusable("the " + ToLowerAscii(type)); }
    void FigureUnusable(std::string what) {
        if (!unusableFigure_) unusableFigure_ = std::move(what);
    }

private:
    std::optional<std::string> error_;
    std::optional<std::string> unusableFigure_;
    std::string field_;
};

template <class T>
concept FigureMap = requires(const T& value) {
    value->begin()->second;
};

// A record that declares its fields (utils/record_fields.hpp).
template <class T>
concept DescribedRecord = requires {
    T::kFields.fields;
};

void DecodeValue(Decoder& decoder, const Value& value, std::string& out);
void DecodeValue(Decoder& decoder, const Value& value, std::int64_t& out);
void DecodeValue(Decoder& decoder, const Value& value, bool& out);
void DecodeValue(Decoder& decoder, const Value& value, double& out);
template <DescribedRecord T>
void DecodeValue(Decoder& decoder, const Value& value, T& out);

// An enum by its name; a name it does not have fails the read.
template <NamedEnum E>
void DecodeValue(Decoder& decoder, const Value& value, E& out) {
    if (value.is_null()) return;
    if (!value.is_string()) return decoder.TypeError(value, "string");
    auto parsed = EnumFromName<E>(value.get_ref<const std::string&>());
    if (!parsed) return decoder.TypeError(value, "name");
    out = *parsed;
}

template <class T>
void DecodeValue(Decoder& decoder, const Value& value, std::optional<std::vector<T>>& out) {
    if (value.is_null()) {
        out.reset();
        return;
    }
    if (!value.is_array()) return decoder.TypeError(value, "list");
    out.emplace();
    for (const auto& element : value) {
        T item{};
        DecodeValue(decoder, element, item);
        out->push_back(std::move(item));
    }
}

template <class T>
void DecodeValue(Decoder& decoder, const Value& value, std::vector<T>& out) {
    std::optional<std::vector<T>> list;
    DecodeValue(decoder, value, list);
    out = list.value_or(std::vector<T>{});
}

template <class T>
void DecodeValue(Decoder& decoder, const Value& value, std::optional<std::map<std::string, T>>& out) {
    if (value.is_null()) {
        out.reset();
        return;
    }
    if (!value.is_object()) return decoder.TypeError(value, "map");
    if (!out) out.emplace();
    for (const auto& [key, element] : value.items()) {
        T item{};
        DecodeValue(decoder, element, item);
        (*out)[key] = std::move(item);
    }
}

// A value that may be absent: null makes it absent.
template <class T>
void DecodeValue(Decoder& decoder, const Value& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return;
    }
    T item{};
    DecodeValue(decoder, value, item);
    out = std::move(item);
}

// A map that is never absent: null leaves it as it was.
template <class T>
void DecodeValue(Decoder& decoder, const Value& value, std::map<std::string, T>& out) {
    std::optional<std::map<std::string, T>> map;
    DecodeValue(decoder, value, map);
    if (map) out = std::move(*map);
}

// Each field of the table from its key, when present.
template <DescribedRecord T>
void DecodeValue(Decoder& decoder, const Value& value, T& out) {
    const bool figures = std::apply(
        [](const auto&... field) { return ((field.reading == Reading::Milliseconds) || ...); }, T::kFields.fields);
    if (!value.is_object() && figures) decoder.RecordUnusable(T::kFields.type);
    if (!decoder.ExpectObject(value, T::kFields.type)) return;
    const auto read = [&](const auto& field) {
        if (field.reading == Reading::Milliseconds)
            decoder.CheckFigure(value, field.key, FigureMap<decltype(out.*field.member)>);
        decoder.Field(value, field.key, out.*field.member);
    };
    std::apply([&](const auto&... field) { (read(field), ...); }, T::kFields.fields);
}

template <class T>
void Decoder::Field(const Value& object, std::string_view key, T& out) {
    const Value* member = Member(object, key);
    if (member == nullptr) return;
    field_ = key;
    DecodeValue(*this, *member, out);
}

// Reads a whole text into a record; the record keeps what could be filled.
template <class T>
[[nodiscard]] std::expected<void, std::string> Read(std::string_view text, T& out) {
    auto parsed = Parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    Decoder decoder;
    DecodeValue(decoder, *parsed, out);
    if (decoder.Error()) return std::unexpected(*decoder.Error());
    return {};
}

inline Ordered EncodeValue(const std::string& value) { return value; }
inline Ordered EncodeValue(std::int64_t value) { return value; }
inline Ordered EncodeValue(bool value) { return value; }
inline Ordered EncodeValue(double value) { return value; }
template <NamedEnum E>
Ordered EncodeValue(E value) {
    return std::string(NameOf(value));
}
template <DescribedRecord T>
Ordered EncodeValue(const T& record);

template <class T>
Ordered EncodeValue(const std::vector<T>& list) {
    Ordered out = Ordered::array();
    for (const auto& item : list) out.push_back(EncodeValue(item));
    return out;
}

template <class T>
Ordered EncodeValue(const std::map<std::string, T>& map) {
    Ordered out = Ordered::object();
    // Appended, not looked up: the keys are distinct and in byte order already,
    // and a lookup per key of an ordered object would make a map of n keys
    // cost n² (200,000 projects of a history).
    auto& members = out.get_ref<Ordered::object_t&>();
    members.reserve(map.size());
    for (const auto& [key, item] : map) members.emplace_back(key, EncodeValue(item));
    return out;
}

template <class T>
Ordered EncodeValue(const std::optional<T>& value) {
    return value ? EncodeValue(*value) : Ordered(nullptr);
}

// One member per field of the table, in its order; a field marked
// Presence::OmitWhenEmpty is left out while its value is empty.
template <DescribedRecord T>
Ordered EncodeValue(const T& record) {
    Ordered out = Ordered::object();
    auto encode = [&](const auto& field) {
        const auto& value = record.*field.member;
        if constexpr (requires { value.empty(); }) {
            if (field.presence == Presence::OmitWhenEmpty && value.empty()) return;
        } else if constexpr (requires { value.has_value(); }) {
            if (field.presence == Presence::OmitWhenEmpty && !value.has_value()) return;
        }
        out[std::string(field.key)] = EncodeValue(value);
    };
    std::apply([&](const auto&... field) { (encode(field), ...); }, T::kFields.fields);
    return out;
}

}  // namespace morvalen::utils::json
