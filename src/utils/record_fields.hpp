#pragma once

#include <string_view>
#include <tuple>

// A record's fields declared once, as its files and the service spell them:
// the JSON key and the member it fills, in key order. The JSON form
// (utils/json.hpp) encodes and decodes every record from this table alone, so
// a new field is one line beside its member. This header compiles no JSON
// library: records can be declared where JSON is never written.
namespace morvalen::utils {

// Whether a field is always written, or left out of the JSON while empty (a
// key added later, so that records without it are written as they were read).
enum class Presence { Always, OmitWhenEmpty };

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    Presence presence = Presence::Always;
};

// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class Record, class Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;
template <class Record, class Member>
Field(std::string_view, Member Record::*, Presence) -> Field<Record, Member>;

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

}  // namespace morvalen::utils
