#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "profiler/backend.hpp"
#include "utils/json.hpp"

// The records and the call of the events endpoint.
namespace morvalen::profiler {

struct Event {
    std::string Name;                                           // "name"
    std::string Description;                                    // "description"
    std::string Type;                                           // "type"
    std::string Environment;                                    // "environment"
    std::string Service;                                        // "service"
    std::int64_t CompareAfterMinutes = 0;                       // "compareAfterMinutes"
    std::optional<std::map<std::string, std::string>> Options;  // "options", never filled here
};

struct EventCreated {
    std::int64_t Id = 0;      // "id"
    std::string Application;  // "name"
    std::string Service;      // "service"
    std::string Environment;  // "environment"
};

struct EventCreatedError {
    std::string Message;  // "msg"
};

utils::json::Ordered EncodeValue(const Event& value);
void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, EventCreated& out);
void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, EventCreatedError& out);

// Creates the event. Only a 2xx answer with a JSON body counts as created; a
// failure is the whole message users see, the service's "msg" included.
std::expected<EventCreated, std::string> CreateEvent(BackendClient& backend, const Settings& settings,
                                                     const Application& application, const Event& event);

}  // namespace morvalen::profiler
