/*
 * Each function encodes its whole report as a JSON value and writes that indented, so the fields
 * come from the report type's own encoding.
 */
#include "profiler/export_json.hpp"

#include "utils/json.hpp"

namespace morvalen::profiler {

std::string ReportJson(const SeriesReport& report) {
    return utils::json::WriteIndented(utils::json::EncodeValue(report));
}

std::string GateJson(const GateReport& report) { return utils::json::WriteIndented(utils::json::EncodeValue(report)); }

std::string ComparisonJson(const Comparison& comparison) {
    return utils::json::WriteIndented(utils::json::EncodeValue(comparison));
}

}  // namespace morvalen::profiler
