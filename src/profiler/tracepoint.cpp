/*
 * Creates a tracepoint rule by posting the request as JSON and turning the answer into either a
 * response record or an error text. Failure can show in the transport, the HTTP status, the status
 * inside the body or a body that does not decode, and the checks run in that order.
 */
#include "profiler/tracepoint.hpp"

#include <fmt/format.h>

#include "utils/json.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::profiler {

// The match is exact and case-sensitive, so "Full" gives 0 just as an unknown text does.
std::int64_t CallgraphDurationCode(const std::string& text) {
    if (text == "short") return 1;
    if (text == "full") return 2;
    return 0;
}

std::expected<AddTracepointResponse, std::string> AddTracepoint(BackendClient& backend, const Settings& settings,
                                                                const Application& application,
                                                                const AddTracepointRequest& boost) {
    const std::string payload = utils::json::Write(utils::json::EncodeValue(boost)) + "\n";
    // The transaction, service and environment travel in the query as well as in the body;
    // escaping keeps a name such as "a&b" from splitting into two parameters.
    const std::string url = fmt::format("{}?transaction={}&s={}&env={}",
                                        BackendClient::ProjectUrl(settings, application, "tracepoint-rule"),
                                        utils::QueryEscape(boost.Transaction), utils::QueryEscape(boost.Service),
                                        utils::QueryEscape(boost.Environment));
    auto response = backend.Post(settings, url, payload);
    if (!response) return std::unexpected(response.error());
    AddTracepointResponse target;
    // Only noted for now, since an error status has to be reported even when the body is not JSON.
    const bool decoded = utils::json::Read(response->body, target).has_value();
    // A proxy's error page has no "status": the HTTP status decides first.
    if (response->status >= 400) {
        if (decoded && !target.ErrorMessage.empty()) return std::unexpected(utils::ForTerminal(target.ErrorMessage));
        return std::unexpected(fmt::format("The tracepoint request failed with status code {}", response->status));
    }
    // Covers an HTTP 200 whose body says, for example, "status": 403. Status starts at 0, so a
    // body without that field passes.
    if (target.Status >= 400) return std::unexpected(utils::ForTerminal(target.ErrorMessage));
    // An answer that is not the service's (a captive portal's page, a proxy's
    // "OK") created nothing, whatever its status says.
    if (!decoded) {
        return std::unexpected("Invalid JSON returned from 'Create Tracepoint' endpoint: " +
                               utils::ForTerminal(response->body, utils::LineFeeds::Keep));
    }
    return target;
}

}  // namespace morvalen::profiler
