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

std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reads the text as the record and writes what was read back out, as the
// store and the report do.
template <class T>
void readAndWrite(std::string_view input) {
    T record{};
    (void)utils::json::Read(input, record);
    (void)utils::json::Write(EncodeValue(record));
}

template <class T>
void readOnly(std::string_view input) {
    T record{};
    (void)utils::json::Read(input, record);
}

}  // namespace

int SettingsFile(const std::uint8_t* data, std::size_t size) {
    readAndWrite<profiler::Settings>(text(data, size));
    return 0;
}

int RunHistoryFile(const std::uint8_t* data, std::size_t size) {
    profiler::RunHistory history;
    (void)utils::json::Read(text(data, size), history);
    (void)utils::json::Write(utils::json::EncodeValue(history));
    return 0;
}

int SettingsAnswer(const std::uint8_t* data, std::size_t size) {
    readAndWrite<profiler::Settings>(text(data, size));
    readOnly<profiler::SettingsErrorBody>(text(data, size));
    return 0;
}

int ProfilingSessionAnswer(const std::uint8_t* data, std::size_t size) {
    readOnly<profiler::ProfilingHash>(text(data, size));
    readOnly<profiler::ProfilingHashErrorResponse>(text(data, size));
    return 0;
}

int TracesAnswer(const std::uint8_t* data, std::size_t size) {
    profiler::TraceResponse response;
    (void)utils::json::Read(text(data, size), response);
    (void)utils::json::WriteIndented(EncodeValue(response));  // the JSON report
    return 0;
}

int EventAnswer(const std::uint8_t* data, std::size_t size) {
    readOnly<profiler::EventCreated>(text(data, size));
    readOnly<profiler::EventCreatedError>(text(data, size));
    return 0;
}

int TracepointAnswer(const std::uint8_t* data, std::size_t size) {
    readOnly<profiler::AddTraceBoostResponse>(text(data, size));
    return 0;
}

int PhpProbeOutput(const std::uint8_t* data, std::size_t size) {
    // The probe "runs" a PHP found on the search path and prints the input.
    static const utils::Environment env({"PATH=/usr/local/bin:/usr/bin:/bin"});
    const std::string output(text(data, size));
    profiler::PhpCliProvider provider("php", env, [&output](const utils::ProcessSpec&) {
        return std::expected<utils::ProcessResult, std::string>(utils::ProcessResult{0, std::nullopt, output, ""});
    });
    if (provider.Initialize()) {
        (void)provider.GetApiKey();
        (void)provider.IsApiKeySet();
    }
    return 0;
}

}  // namespace morvalen::fuzz
