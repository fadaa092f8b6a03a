#include "commands/process_streams.hpp"

#include <functional>
#include <string>
#include <vector>

#include "profiler/api_key.hpp"
#include "profiler/backend.hpp"
#include "profiler/settings.hpp"
#include "utils/environment.hpp"
#include "utils/http_client.hpp"

namespace morvalen::commands {

namespace {

constexpr std::size_t kShortestMaskedSecret = 8;

// A service may echo the token or the API key in any text it sends (an
// error, a project or transaction name): nothing the tool prints shows them.
// Issued tokens and keys are long random strings; a value of a few
// characters (a placeholder, a test value) would mask ordinary words in
// every line instead, so it is left alone.
std::function<std::vector<std::string>()> knownSecrets(const utils::Environment& env,
                                                       const profiler::BackendClient& backend) {
    return [&env, &backend] {
        std::vector<std::string> known{env.Get(profiler::kTokenVariable), env.Get(profiler::kApiKeyVariable)};
        known.insert(known.end(), backend.TokensSent().begin(), backend.TokensSent().end());
        std::erase_if(known, [](const std::string& secret) { return secret.size() < kShortestMaskedSecret; });
        return known;
    };
}

}  // namespace

ProcessStreams::ProcessStreams(std::ostream& out, std::ostream& err, const utils::Environment& env,
                               const profiler::BackendClient& backend, utils::HttpClient& http)
    : out_(out),
      err_(err),
      http_(http),
      maskedOut_(out.rdbuf(), knownSecrets(env, backend)),
      maskedErr_(err.rdbuf(), knownSecrets(env, backend)),
      plainOut_(out.rdbuf(&maskedOut_)),
      plainErr_(err.rdbuf(&maskedErr_)) {
    // The trace goes to standard error only, so what commands print stays as it is.
    if (utils::DebugTopicEnabled(env.Get("MORVALEN_DEBUG"), "api")) {
        apiTrace_.emplace(err_, std::vector<std::string>{env.Get(profiler::kApiKeyVariable)});
        http_.SetTrace(&*apiTrace_);
    }
}

ProcessStreams::~ProcessStreams() {
    if (apiTrace_) http_.SetTrace(nullptr);
    out_.flush();
    err_.flush();
    out_.rdbuf(plainOut_);
    err_.rdbuf(plainErr_);
}

}  // namespace morvalen::commands
