#include "profiler/backend.hpp"

#include <fmt/format.h>

#include "utils/json.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::profiler {

namespace {

utils::HttpRequest request(const std::string& url, const std::string& token,
                           const std::optional<std::string>& jsonBody) {
    utils::HttpRequest req{"POST", url, {{"Authorization", "Bearer " + token}}, ""};
    if (jsonBody) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = *jsonBody;
    }
    return req;
}

}  // namespace

std::expected<void, std::string> CheckToken(std::string_view token) {
    for (const char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return std::unexpected("the token holds a control character");
    }
    return {};
}

std::string BackendClient::ProjectUrl(const Settings& settings, const Application& application,
                                      const std::string& operation) {
    return settings.Endpoint() + "/apps/api/" + utils::PathEscape(application.Organization) + "/" +
           utils::PathEscape(application.Name) + "/" + operation;
}

std::expected<utils::HttpResponse, std::string> BackendClient::Post(const Settings& settings, const std::string& url,
                                                                    const std::optional<std::string>& jsonBody) {
    return http_.Do(request(url, settings.Token, jsonBody));
}

Partial<Settings> BackendClient::FetchSettings(const std::string& token, const std::string& endpoint) {
    Partial<Settings> result{Settings{token, std::nullopt, endpoint}, std::nullopt};
    auto response = http_.Do(request(endpoint + kSettingsPath, token, std::nullopt));
    if (!response) {
        result.error = response.error();
        return result;
    }
    if (response->status == 200) {
        if (auto read = utils::json::Read(response->body, result.value); !read) result.error = read.error();
        return result;
    }
    SettingsErrorBody body;
    (void)utils::json::Read(response->body, body);
    // The service's own words end up on the user's terminal.
    const std::string reason = utils::ForTerminal(!body.Error.empty() ? body.Error : body.Msg);
    result.error = reason.empty()
                       ? fmt::format("The settings request failed with status code {}", response->status)
                       : fmt::format("The settings request failed with status code {}: {}", response->status, reason);
    return result;
}

std::expected<ProfilingHash, std::string> BackendClient::RequestProfilingHash(const Settings& settings,
                                                                              const std::string& name) {
    const Application* application = settings.FindApplication(name);
    if (application == nullptr) return std::unexpected("No application '" + name + "' found.");
    auto response = Post(settings, ProjectUrl(settings, *application, "cli-profiling-hash"), std::nullopt);
    if (!response) return std::unexpected(response.error());
    if (response->status == 429) {
        ProfilingHashErrorResponse denial;
        if (!utils::json::Read(response->body, denial)) {
            return std::unexpected("Profiling request was denied for '" + name + "'.");
        }
        return std::unexpected("Profiling request was denied for '" + name + "'. " +
                               utils::ForTerminal(denial.Message));
    }
    if (response->status != 200) {
        return std::unexpected("Could not reach backend to generate profiling hash for '" + name + "'.");
    }
    ProfilingHash hash;
    if (auto read = utils::json::Read(response->body, hash); !read) return std::unexpected(read.error());
    return hash;
}

std::expected<TraceResponse, std::string> BackendClient::Traces(const Settings& settings,
                                                                const Application& application,
                                                                const std::string& uuid) {
    const std::string body = utils::json::Write(utils::json::EncodeValue(TraceRequest{uuid})) + "\n";
    auto response = Post(settings, ProjectUrl(settings, application, "cli-traces"), body);
    if (!response) return std::unexpected(response.error());
    TraceResponse traces;
    (void)utils::json::Read(response->body, traces);
    return traces;
}

}  // namespace morvalen::profiler
