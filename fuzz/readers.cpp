/*
 * Feeds raw input bytes to the JSON readers of settings, run history and service answers, and to
 * the PHP probe. Each target fills fresh records, ignores whether reading succeeded and returns 0,
 * so a finding shows only as a crash, hang or sanitizer report. Some records are then encoded
 * again, even after a failed read.
 */
#include <string>
#include <string_view>

#include "profiler/event.hpp"
#include "profiler/records.hpp"
#include "profiler/setup_data_provider.hpp"
#include "profiler/tracepoint.hpp"
#include "targets.hpp"
#include "utils/json.hpp"

namespace morvalen::fuzz {

namespace {

// Reads the text as the record and writes what was read back out, as the
// store and the report do.
template <class T>
void readAndWrite(std::string_view input) {
    // Value-initialized, so fields the input leaves out are still defined when they are encoded
    // below.
    T record{};
    (void)utils::json::Read(input, record);
    (void)utils::json::Write(utils::json::EncodeValue(record));
}

template <class T>
void readOnly(std::string_view input) {
    T record{};
    (void)utils::json::Read(input, record);
}

}  // namespace

int SettingsFile(const std::uint8_t* data, std::size_t size) {
    readAndWrite<profiler::Settings>(AsText(data, size));
    return 0;
}

int RunHistoryFile(const std::uint8_t* data, std::size_t size) {
    profiler::RunHistory history;
    (void)utils::json::Read(AsText(data, size), history);
    (void)utils::json::Write(utils::json::EncodeValue(history));
    return 0;
}

// The same bytes are tried as both the settings and the error body, each in its own record, so
// neither reading affects the other.
int SettingsAnswer(const std::uint8_t* data, std::size_t size) {
    readAndWrite<profiler::Settings>(AsText(data, size));
    readOnly<profiler::SettingsErrorBody>(AsText(data, size));
    return 0;
}

int ProfilingSessionAnswer(const std::uint8_t* data, std::size_t size) {
    readOnly<profiler::ProfilingHash>(AsText(data, size));
    readOnly<profiler::ProfilingHashErrorResponse>(AsText(data, size));
    return 0;
}

int TracesAnswer(const std::uint8_t* data, std::size_t size) {
    profiler::TraceResponse response;
    (void)utils::json::Read(AsText(data, size), response);
    (void)utils::json::WriteIndented(utils::json::EncodeValue(response));  // the JSON report
    return 0;
}

int EventAnswer(const std::uint8_t* data, std::size_t size) {
    readOnly<profiler::EventCreated>(AsText(data, size));
    readOnly<profiler::EventCreatedError>(AsText(data, size));
    return 0;
}

int TracepointAnswer(const std::uint8_t* data, std::size_t size) {
    readOnly<profiler::AddTracepointResponse>(AsText(data, size));
    return 0;
}

int PhpProbeOutput(const std::uint8_t* data, std::size_t size) {
    // The probe "runs" a PHP found on the search path and prints the input.
    static const utils::Environment env({"PATH=/usr/local/bin:/usr/bin:/bin"});
    // Declared before the provider, whose process runner captures it by reference and returns it
    // instead of starting PHP.
    const std::string output(AsText(data, size));
    profiler::PhpCliProvider provider("php", env, [&output](const utils::ProcessSpec&) {
        return std::expected<utils::ProcessResult, std::string>(utils::ProcessResult{0, std::nullopt, output, ""});
    });
    // The key is queried only after successful initialization; output that is rejected simply ends
    // the run.
    if (provider.Initialize()) {
        (void)provider.GetApiKey();
        (void)provider.IsApiKeySet();
    }
    return 0;
}

}  // namespace morvalen::fuzz
