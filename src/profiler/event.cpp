/*
 * Posts an event as JSON to the project's events endpoint and turns the reply into either the
 * created record or one message for the user. CreateEvent checks in order: transport failure, 4xx
 * refusal, any other status outside 2xx, and last the body of a success. Reply text quoted in a
 * message goes through utils::ForTerminal first.
 */
#include "profiler/event.hpp"

#include <fmt/format.h>

#include "utils/json.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::profiler {

namespace {

std::string requestFailed(long status, const std::string& message) {
    return fmt::format("'Create Event' request failed\nServer Response [{}]: {}", status, message);
}

std::string invalidJson(const std::string& body) {
    return "Invalid JSON returned from 'Create Event' endpoint: " + utils::ForTerminal(body, utils::LineFeeds::Keep);
}

}  // namespace

std::expected<EventCreated, std::string> CreateEvent(BackendClient& backend, const Settings& settings,
                                                     const Application& application, const Event& event) {
    auto response = backend.Post(settings, BackendClient::ProjectUrl(settings, application, "events"),
                                 utils::json::Write(utils::json::EncodeValue(event)));
    if (!response) return std::unexpected("Error sending Create Event Request " + response.error());

    // A refusal with a readable "msg" shows just that text, after the status. If the body cannot
    // be read as such a record, it is shown whole, so a plain-text 404 page still reaches the
    // user.
    if (response->status >= 400 && response->status <= 499) {
        EventCreatedError refusal;
        if (!utils::json::Read(response->body, refusal)) {
            return std::unexpected(fmt::format("'Create Event' request failed\nServer Error [{}]: {}", response->status,
                                               utils::ForTerminal(response->body, utils::LineFeeds::Keep)));
        }
        return std::unexpected(requestFailed(response->status, utils::ForTerminal(refusal.Message)));
    }
    // Only a 2xx answer created the event; an unfollowed redirect or a server
    // error must not be reported as success.
    if (response->status < 200 || response->status > 299) {
        EventCreatedError failure;
        if (utils::json::Read(response->body, failure))
            return std::unexpected(requestFailed(response->status, utils::ForTerminal(failure.Message)));
        return std::unexpected(invalidJson(response->body));
    }
    EventCreated created;
    // The status already said success here, so this error does not prove that no event was
    // created.
    if (!utils::json::Read(response->body, created)) return std::unexpected(invalidJson(response->body));
    return created;
}

}  // namespace morvalen::profiler
