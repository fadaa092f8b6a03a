#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "profiler/records.hpp"
#include "profiler/series.hpp"

// Traces for the tests that need a series: as records, and as the service's
// cli-traces answer writes them.
namespace morvalen::testing {

// A trace whose URL is "https://t/<id>".
profiler::Trace MakeTrace(std::string transaction, std::int64_t total, std::map<std::string, std::int64_t> layers = {},
                          std::string id = "t");

// One run per total, each with one trace of `transaction` (ids r1, r2, ...).
std::vector<profiler::RunTraces> RunsOf(const std::string& transaction, const std::vector<std::int64_t>& totals,
                                        const std::map<std::string, std::int64_t>& layers = {});

// The "traces" list of a cli-traces answer: one trace of `transaction` with
// `total` ms, the layers given as a JSON object, its id and URL from `id`.
std::string TraceAnswer(const std::string& transaction, std::int64_t total, const std::string& layers,
                        const std::string& id);

}  // namespace morvalen::testing
