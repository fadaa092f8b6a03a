#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// A record's fields declared once, as its files and the service spell them:
// the JSON key and the member it fills, in key order. The JSON form
// (utils/json.hpp) encodes and decodes every record from this table alone, so
// a new field is one line beside its member. This header compiles no JSON
// library: records can be declared where JSON is never written.
namespace morvalen::utils {

// Whether a field is always written, or left out of the JSON while empty (a
// key added later, so that records without it are written as they were read).
enum class Presence { Always, OmitWhenEmpty };

// The largest figure that is taken as a measurement: about 11.5 days in
// milliseconds. Anything larger, negative or not an integer is not a figure.
inline constexpr std::int64_t kMaxMilliseconds = 1'000'000'000;
// The one rule for the figures of summaries, report files and the history.
constexpr bool IsMeasurement(std::int64_t figure) { return figure >= 0 && figure <= kMaxMilliseconds; }

// How a field is read: as its type says, or also as a measurement in
// milliseconds (an integer from 0 to kMaxMilliseconds, or a map of them),
// which a reader can ask about before trusting the record's figures
// (json::Decoder::UnusableFigure). A missing single figure is no figure; a
// missing map of them is an empty one.
enum class Reading { AsTyped, Milliseconds };

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    Presence presence = Presence::Always;
    Reading reading = Reading::AsTyped;
};

// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class Record, class Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;
template <class Record, class Member>
Field(std::string_view, Member Record::*, Presence) -> Field<Record, Member>;
template <class Record, class Member>
Field(std::string_view, Member Record::*, Presence, Reading) -> Field<Record, Member>;

template <class... Fields>
struct RecordFields {
    std::string_view type;  // the record's name, for decoding errors
    std::tuple<Fields...> fields;
};

// Declared in the record as `static constexpr auto kFields = Describe("Trace", Field{"id", &Trace::Id}, ...);`.
template <class... Fields>
constexpr RecordFields<Fields...> Describe(std::string_view type, Fields... fields) {
    return {type, {fields...}};
}

// The fields of a base record followed by those of the record built on it:
// `static constexpr auto kFields = Extend(Base::kFields, "Derived", Field{"more", &Derived::More});`.
template <class... BaseFields, class... Fields>
constexpr RecordFields<BaseFields..., Fields...> Extend(RecordFields<BaseFields...> base, std::string_view type,
                                                        Fields... fields) {
    return {type, std::tuple_cat(base.fields, std::tuple<Fields...>{fields...})};
}

// The one name of each value of an enum, as text, JSON and report files
// spell it. Declared beside the enum, with a `NamesOf` the JSON form finds
// by argument-dependent lookup:
//   inline constexpr utils::EnumNames<CheckStatus, 3> kCheckStatusNames{{{{CheckStatus::Ok, "ok"}, ...}}};
//   constexpr const auto& NamesOf(CheckStatus) { return kCheckStatusNames; }
template <class Enum, std::size_t Count>
struct EnumNames {
    std::array<std::pair<Enum, std::string_view>, Count> names;

    [[nodiscard]] constexpr std::string_view Name(Enum value) const {
        for (const auto& [each, name] : names) {
            if (each == value) return name;
        }
        return {};
    }
    [[nodiscard]] constexpr std::optional<Enum> Parse(std::string_view name) const {
        for (const auto& [each, known] : names) {
            if (known == name) return each;
        }
        return std::nullopt;
    }
};

template <class Enum>
concept NamedEnum = std::is_enum_v<Enum> && requires(Enum value) {
    NamesOf(value).Name(value);
};

template <NamedEnum Enum>
constexpr std::string_view NameOf(Enum value) {
    return NamesOf(value).Name(value);
}

template <NamedEnum Enum>
constexpr std::optional<Enum> EnumFromName(std::string_view name) {
    return NamesOf(Enum{}).Parse(name);
}

}  // namespace morvalen::utils
