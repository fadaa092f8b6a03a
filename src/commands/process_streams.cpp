#include "commands/process_streams.hpp"

#include <string>
#include <vector>

#include "profiler/api_key.hpp"
#include "profiler/settings.hpp"
#include "utils/environment.hpp"
#include "utils/http_client.hpp"

namespace morvalen::commands {

ProcessStreams::ProcessStreams(std::ostream& out, std::ostream& err, const utils::Environment& env,
                               const profiler::SettingsStore& settings, utils::HttpClient& http)
    : out_(out),
      err_(err),
      http_(http),
      // A service may echo the token or the API key in any text it sends (an
      // error, a project or transaction name): nothing the tool prints shows them.
      maskedOut_(out.rdbuf(), [&settings] { return settings.KnownSecrets(); }),
      maskedErr_(err.rdbuf(), [&settings] { return settings.KnownSecrets(); }),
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
