/*
 * Builds bearer-authorised POST requests to the service, sends them through http_ and turns the
 * answers into settings, profiling hashes or trace summaries. Single calls and batches alike get
 * their requests from request(), which also records the token in tokensSent_. A settings answer
 * can replace the token and endpoint that the caller goes on with, so FetchSettings checks such a
 * change before letting it through. Error texts sent by the service pass through ForTerminal
 * before they join a message.
 */
#include "profiler/backend.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "utils/json.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::profiler {

// An empty token passes. Tab, CR and LF are among the refused bytes; request() joins the token to
// the Authorization header as it stands.
std::expected<void, std::string> CheckToken(std::string_view token) {
    for (const char c : token) {
        // Where char is signed, the byte 0xC3 would be -61 and fall below 0x20; the cast makes it
        // 195, so UTF-8 text passes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return std::unexpected("the token holds a control character");
    }
    return {};
}

// Checks the length alone: exactly kMaxEndpointBytes still passes, and the address is not parsed
// here.
std::expected<void, std::string> CheckEndpoint(std::string_view endpoint) {
    if (endpoint.size() > kMaxEndpointBytes)
        return std::unexpected(
            fmt::format("the endpoint is not a valid address: longer than {} bytes", kMaxEndpointBytes));
    return {};
}

namespace {

// An address that ParseHttpUrl cannot read counts as not https.
bool isHttps(std::string_view url) {
    auto parts = utils::ParseHttpUrl(url);
    return parts && parts->scheme == "https";
}

// Why the answer may not replace the token and endpoint; empty when it may.
std::string whyNotTrusted(const utils::HttpResponse& response, const std::string& asked, const Settings& answer) {
    if (response.credentialsWithheld) return "the answer came through a redirect that withheld the token";
    if (auto valid = CheckEndpoint(answer.EndpointBase); !valid) return valid.error();
    // Only a step down is refused: an https endpoint must be followed by another https one, while
    // an http endpoint may be followed by either.
    if (isHttps(asked) && !isHttps(answer.Endpoint())) return "the new endpoint is not https";
    return "";
}

}  // namespace

// The operation is not escaped, so it must already be fit for a path, as the literals "cli-traces"
// and "cli-profiling-hash" are.
std::string BackendClient::ProjectUrl(const Settings& settings, const Application& application,
                                      const std::string& operation) {
    return settings.Endpoint() + "/apps/api/" + utils::PathEscape(application.Organization) + "/" +
           utils::PathEscape(application.Name) + "/" + operation;
}

utils::HttpRequest BackendClient::request(const std::string& url, const std::string& token,
                                          const std::optional<std::string>& jsonBody) {
    // Without jsonBody this stays a POST, with an empty body and no Content-Type.
    utils::HttpRequest req{"POST", url, {{"Authorization", "Bearer " + token}}, ""};
    if (jsonBody) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = *jsonBody;
    }
    // A token is recorded once, when its first request is built and not when it is sent, so tokens
    // of failed requests are in the list too.
    if (std::find(tokensSent_.begin(), tokensSent_.end(), token) == tokensSent_.end()) tokensSent_.push_back(token);
    return req;
}

std::expected<utils::HttpResponse, std::string> BackendClient::post(const std::string& url, const std::string& token,
                                                                    const std::optional<std::string>& jsonBody) {
    return http_.Do(request(url, token, jsonBody));
}

std::expected<utils::HttpResponse, std::string> BackendClient::Post(const Settings& settings, const std::string& url,
                                                                    const std::optional<std::string>& jsonBody) {
    return post(url, settings.Token, jsonBody);
}

Partial<Settings> BackendClient::FetchSettings(const std::string& token, const std::string& endpoint) {
    // The caller's token and endpoint are in the value from the start, so a failed request returns
    // them next to the error.
    Partial<Settings> result{Settings{token, std::nullopt, endpoint}, std::nullopt};
    auto response = post(endpoint + kSettingsPath, token, std::nullopt);
    if (!response) {
        result.error = response.error();
        return result;
    }
    if (response->status == 200) {
        // A failed read does not return at once: the check below must still cover whatever Read
        // left in the value.
        if (auto read = utils::json::Read(response->body, result.value); !read) result.error = read.error();
        const bool moves = result.value.Token != token || result.value.EndpointBase != endpoint;
        // The reason counts only if the token or endpoint differs from the one asked with. Both
        // are then put back together, so a new token is never paired with the old endpoint; the
        // answer's other fields stay.
        if (const std::string why = whyNotTrusted(*response, endpoint, result.value); moves && !why.empty()) {
            http_.Note("ignored \"token\" and \"endpoint\" of the settings answer: " + why);
            result.value.Token = token;
            result.value.EndpointBase = endpoint;
        }
        return result;
    }
    // Whether this body can be read does not matter: with no text in Error or Msg, the message
    // names the status code alone.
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
    // An unknown name fails before a request is built or the token recorded.
    if (application == nullptr) return std::unexpected("No application '" + name + "' found.");
    auto response = Post(settings, ProjectUrl(settings, *application, "cli-profiling-hash"), std::nullopt);
    if (!response) return std::unexpected(response.error());
    // A 429 is a denial that may carry a message for the user; other failures get a fixed text
    // without the answer's body.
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

namespace {

std::string tracesRequestBody(const std::string& uuid) {
    return utils::json::Write(utils::json::EncodeValue(TraceRequest{uuid})) + "\n";
}

// The status code plays no part here: a body that is not JSON gives an empty answer whatever the
// status.
TracesAnswer tracesAnswerOf(const utils::HttpResponse& response) {
    TracesAnswer answer;
    auto parsed = utils::json::Parse(response.body);
    if (!parsed) return answer;  // not JSON: not ready
    utils::json::Decoder decoder;
    utils::json::DecodeValue(decoder, *parsed, answer.response);
    answer.unusableFigure = decoder.UnusableFigure();
    // A figure the decoder names takes precedence; otherwise a general decoding error goes into
    // the same field, so callers have one place to look before relying on the response.
    if (!answer.unusableFigure && decoder.Error()) answer.unusableFigure = "the summary: " + *decoder.Error();
    return answer;
}

}  // namespace

// One poll on its own, as the service-call tests make it.
// cppcheck-suppress unusedFunction
std::expected<TracesAnswer, std::string> BackendClient::Traces(const Settings& settings, const Application& application,
                                                               const std::string& uuid) {
    // An error means that the exchange failed; a body that is not ready or does not decode comes
    // back as a value.
    auto response = Post(settings, ProjectUrl(settings, application, "cli-traces"), tracesRequestBody(uuid));
    if (!response) return std::unexpected(response.error());
    return tracesAnswerOf(*response);
}

std::vector<BackendClient::MaybeTraces> BackendClient::TracesOfRuns(const Settings& settings,
                                                                    const Application& application,
                                                                    const std::vector<std::string>& uuids,
                                                                    std::size_t connections,
                                                                    const std::function<bool()>& mayStart) {
    const std::string url = ProjectUrl(settings, application, "cli-traces");
    std::vector<utils::HttpRequest> requests;
    requests.reserve(uuids.size());
    // The requests share one URL and token and follow the order of uuids; only the uuid in the
    // body differs.
    for (const auto& uuid : uuids) requests.push_back(request(url, settings.Token, tracesRequestBody(uuid)));
    std::vector<MaybeTraces> answers;
    answers.reserve(uuids.size());
    auto responses = http_.DoAll(std::move(requests), connections, mayStart);
    for (auto& response : responses) {
        if (!response) {
            // A missing response still adds an entry, a default-made one. If the second of three
            // responses is missing, answers has three entries and the third keeps its place.
            answers.emplace_back();
        } else if (!*response) {
            answers.emplace_back(std::unexpected(std::move(response->error())));
        } else {
            answers.emplace_back(tracesAnswerOf(**response));
        }
    }
    return answers;
}

}  // namespace morvalen::profiler
