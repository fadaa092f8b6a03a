#pragma once

#include <optional>
#include <ostream>

#include "utils/http_trace.hpp"
#include "utils/redaction.hpp"

namespace morvalen::utils {
class Environment;
class HttpClient;
}  // namespace morvalen::utils
namespace morvalen::profiler {
class SettingsStore;
}  // namespace morvalen::profiler

namespace morvalen::commands {

// The output streams of one command line, as a process has them: for as long
// as this lives, `out` and `err` mask every secret the process knows
// (SettingsStore::KnownSecrets: the token and API key of the environment,
// every token sent so far), and with
// MORVALEN_DEBUG naming "api" the trace of every exchange of `http` goes to
// `err`. Execute builds them over the standard streams, the in-process tests
// over string streams: what one masks, the other does. The streams keep their
// ties and flags; the destructor flushes them and gives their buffers back.
class ProcessStreams {
public:
    ProcessStreams(std::ostream& out, std::ostream& err, const utils::Environment& env,
                   const profiler::SettingsStore& settings, utils::HttpClient& http);
    ~ProcessStreams();
    ProcessStreams(const ProcessStreams&) = delete;
    ProcessStreams& operator=(const ProcessStreams&) = delete;

private:
    std::ostream& out_;
    std::ostream& err_;
    utils::HttpClient& http_;
    utils::MaskingStreambuf maskedOut_;
    utils::MaskingStreambuf maskedErr_;
    std::streambuf* plainOut_;
    std::streambuf* plainErr_;
    std::optional<utils::HttpTrace> apiTrace_;
};

}  // namespace morvalen::commands
