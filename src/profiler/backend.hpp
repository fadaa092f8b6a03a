#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiler/records.hpp"
#include "utils/http_client.hpp"

namespace morvalen::profiler {

// Where the service exchanges a CLI token for the settings, under the endpoint.
inline constexpr const char* kSettingsPath = "/apps/api/cli-settings";

// A result that is returned filled as far as it got, also when `error` is set.
template <class T>
struct Partial {
    T value;
    std::optional<std::string> error;
};

// A token goes into a request header: one holding a control character (a
// line feed would start a header of its own) is refused before any request.
[[nodiscard]] std::expected<void, std::string> CheckToken(std::string_view token);

// Service addresses are short; a longer one is a mistake or an attack, and
// would be read, held and printed whole by every command.
inline constexpr std::size_t kMaxEndpointBytes = 2048;
// An endpoint longer than kMaxEndpointBytes is refused as an invalid address.
[[nodiscard]] std::expected<void, std::string> CheckEndpoint(std::string_view endpoint);

// The service's CLI API. Every call is a POST under the endpoint base with the
// CLI token as bearer credential; nothing here prints.
// The summaries of a profiled run as far as they could be read, and the
// first figure that is not a measurement (or why the answer could not be
// decoded whole): such a summary is shown but never counted by a budget.
struct TracesAnswer {
    TraceResponse response;
    std::optional<std::string> unusableFigure;
};

class BackendClient {
public:
    explicit BackendClient(utils::HttpClient& http) : http_(http) {}

    // Exchanges a CLI token for the current settings. The record starts with
    // the token and endpoint given; keys of the service's answer replace them,
    // but "token" and "endpoint" only when the answer came from the address
    // asked (no redirect withheld the token on the way), the new endpoint is
    // a valid address and it does not move the service from https to
    // anything else. Otherwise those two are ignored, the trace says why.
    Partial<Settings> FetchSettings(const std::string& token, const std::string& endpoint);

    // A profiling session for one run of project `name`.
    [[nodiscard]] std::expected<ProfilingHash, std::string> RequestProfilingHash(const Settings& settings,
                                                                                 const std::string& name);

    // The trace summaries of a profiled run; an empty list while not ready.
    // Error statuses and bodies that are not JSON count as "not ready".
    [[nodiscard]] std::expected<TracesAnswer, std::string> Traces(const Settings& settings,
                                                                  const Application& application,
                                                                  const std::string& uuid);

    // The trace summaries of several profiled runs (see Traces), asked at
    // the same time over at most `connections` connections; a run whose
    // request `mayStart` did not let start has no answer.
    using MaybeTraces = std::optional<std::expected<TracesAnswer, std::string>>;
    [[nodiscard]] std::vector<MaybeTraces> TracesOfRuns(const Settings& settings, const Application& application,
                                                        const std::vector<std::string>& uuids, std::size_t connections,
                                                        const std::function<bool()>& mayStart);

    // Whether the last request failed because a time limit ran out (see
    // utils::HttpClient::LastFailureTimedOut).
    [[nodiscard]] bool LastFailureTimedOut() const { return http_.LastFailureTimedOut(); }

    // POSTs `body` (JSON, when not empty) to `url` with the settings' token.
    [[nodiscard]] std::expected<utils::HttpResponse, std::string> Post(const Settings& settings, const std::string& url,
                                                                       const std::optional<std::string>& jsonBody);

    // How requests to the service at `endpoint` travel: the proxy or why
    // none, and the certificates trusted.
    [[nodiscard]] std::expected<utils::ConnectionPlan, std::string> ConnectionPlanFor(
        const std::string& endpoint) const {
        return http_.Plan(endpoint + kSettingsPath);
    }

    // The endpoint base + "/apps/api/<organization>/<name>/<operation>", escaped.
    static std::string ProjectUrl(const Settings& settings, const Application& application,
                                  const std::string& operation);

    // Every token a request carried so far: what a service might echo.
    [[nodiscard]] const std::vector<std::string>& TokensSent() const { return tokensSent_; }

    // See utils::HttpClient::SetTimeLimit; RequestTimeLimit sets it for a scope.
    std::chrono::milliseconds SetTimeLimit(std::chrono::milliseconds limit) { return http_.SetTimeLimit(limit); }

private:
    [[nodiscard]] utils::HttpRequest request(const std::string& url, const std::string& token,
                                             const std::optional<std::string>& jsonBody);
    [[nodiscard]] std::expected<utils::HttpResponse, std::string> post(const std::string& url, const std::string& token,
                                                                       const std::optional<std::string>& jsonBody);

    utils::HttpClient& http_;
    std::vector<std::string> tokensSent_;
};

// While alive, every request of `backend` must be answered within `limit`:
// for the places where a person or an unattended job waits on the service.
class RequestTimeLimit {
public:
    RequestTimeLimit(BackendClient& backend, std::chrono::milliseconds limit)
        : backend_(backend), previous_(backend.SetTimeLimit(limit)) {}
    ~RequestTimeLimit() { backend_.SetTimeLimit(previous_); }
    RequestTimeLimit(const RequestTimeLimit&) = delete;
    RequestTimeLimit& operator=(const RequestTimeLimit&) = delete;

private:
    BackendClient& backend_;
    std::chrono::milliseconds previous_;
};

}  // namespace morvalen::profiler
