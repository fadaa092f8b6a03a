#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The fuzz targets: each takes one input and must never crash, hang or leak,
// whatever the bytes. They are plain functions so that the ordinary test
// build (g++, no libFuzzer) can replay the seed corpora and the regression
// inputs through them, and the fuzz build wraps each in a libFuzzer entry.
namespace morvalen::fuzz {

using Target = int (*)(const std::uint8_t* data, std::size_t size);

// An input as the text it stands for.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

struct NamedTarget {
    const char* name;  // also the directory of its corpus and regression inputs
    Target run;
};

// The one list of targets: the function and the name of its corpus and
// regression directories. The fuzz build reads these lines too, to make one
// fuzzer per target (fuzz/CMakeLists.txt).
// - the readers of the settings file, the history, the service's answers and the PHP probe;
// - `history` over any file (its lenient reader and renderers), and the recording merge;
// - the reports rendered from a traces answer, and baseline report files;
// - addresses: URL splitting, password hiding, escaping, proxy choice, Location headers;
// - the flag parser, and the whole front end from argv to a handler.
#define MORVALEN_FUZZ_TARGETS(X)                        \
    X(SettingsFile, settings_file)                      \
    X(RunHistoryFile, run_history_file)                 \
    X(HistoryReader, history_reader)                    \
    X(HistoryMerge, history_merge)                      \
    X(SettingsAnswer, settings_answer)                  \
    X(ProfilingSessionAnswer, profiling_session_answer) \
    X(TracesAnswer, traces_answer)                      \
    X(EventAnswer, event_answer)                        \
    X(TracepointAnswer, tracepoint_answer)              \
    X(PhpProbeOutput, php_probe_output)                 \
    X(TracesReport, traces_report)                      \
    X(BaselineReport, baseline_report)                  \
    X(Url, url)                                         \
    X(Location, location)                               \
    X(Flags, flags)                                     \
    X(FrontEnd, front_end)

#define MORVALEN_DECLARE_FUZZ_TARGET(function, name) int function(const std::uint8_t* data, std::size_t size);
MORVALEN_FUZZ_TARGETS(MORVALEN_DECLARE_FUZZ_TARGET)
#undef MORVALEN_DECLARE_FUZZ_TARGET

std::span<const NamedTarget> AllTargets();

}  // namespace morvalen::fuzz
