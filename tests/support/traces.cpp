/*
 * Builds traces from a few figures, either as records grouped into runs or as the JSON text of an
 * answer, with one URL rule shared by both.
 */
#include "support/traces.hpp"

#include <fmt/format.h>

#include <utility>

namespace morvalen::testing {

profiler::Trace MakeTrace(std::string transaction, std::int64_t total, std::map<std::string, std::int64_t> layers,
                          std::string id) {
    // Braced members are initialised left to right, so the URL is built from `id` before the last
    // member moves it away.
    return {std::move(transaction), total, "https://t/" + id, std::move(layers), std::move(id)};
}

std::vector<profiler::RunTraces> RunsOf(const std::string& transaction, const std::vector<std::int64_t>& totals,
                                        const std::map<std::string, std::int64_t>& layers) {
    std::vector<profiler::RunTraces> runs;
    for (std::size_t i = 0; i < totals.size(); ++i)
        runs.push_back({i + 1, {MakeTrace(transaction, totals[i], layers, fmt::format("r{}", i + 1))}});
    return runs;
}

std::string TraceAnswer(const std::string& transaction, std::int64_t total, const std::string& layers,
                        const std::string& id) {
    // `layers` goes in unquoted as raw JSON; doubled braces print single ones.
    return fmt::format(R"([{{"transaction":"{}","wallTime":{},"url":"https://t/{}","layers":{},"id":"{}"}}])",
                       transaction, total, id, layers, id);
}

}  // namespace morvalen::testing
