/*
 * Sorts JSON figures into usable measurements and others: the trace check applies the number check
 * to wallTime and then to each layer, and the check of a whole answer stops at the first trace
 * with an unusable field.
 */
#include "profiler/figures.hpp"

#include "profiler/series_report.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::profiler {

bool IsMeasurement(std::int64_t figure) { return figure >= 0 && figure <= kMaxMilliseconds; }

bool IsMeasurement(const utils::json::Value& figure) {
    // Unsigned values are compared as unsigned, since one above the signed 64-bit range would not
    // survive the conversion to int64_t below.
    if (figure.is_number_unsigned()) return figure.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxMilliseconds);
    return figure.is_number_integer() && IsMeasurement(figure.get<std::int64_t>());
}

std::optional<std::string> UnusableFigure(const utils::json::Value& trace) {
    if (!trace.is_object()) return std::string("the trace");
    const auto* wallTime = utils::json::Decoder::Member(trace, "wallTime");
    if (wallTime == nullptr || !IsMeasurement(*wallTime)) return std::string("wallTime");
    const auto* layers = utils::json::Decoder::Member(trace, "layers");
    if (layers == nullptr || layers->is_null()) return std::nullopt;
    if (!layers->is_object()) return std::string("layers");
    for (const auto& [name, time] : layers->items()) {
        if (!IsMeasurement(time)) return "layer " + utils::ForTerminal(name);
    }
    return std::nullopt;
}

std::optional<std::string> UnusableFigureInTraces(const utils::json::Value& answer) {
    const auto* traces = answer.is_object() ? utils::json::Decoder::Member(answer, "traces") : nullptr;
    // An answer without a traces array also gives none, so none does not prove that there were
    // traces.
    if (traces == nullptr || !traces->is_array()) return std::nullopt;
    for (const auto& trace : *traces) {
        if (auto field = UnusableFigure(trace)) return field;
    }
    return std::nullopt;
}

}  // namespace morvalen::profiler
