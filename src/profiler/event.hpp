#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "profiler/backend.hpp"
#include "utils/record_fields.hpp"

// The records and the call of the events endpoint.
namespace morvalen::profiler {

// NOLINTBEGIN(readability-identifier-naming): wire records keep PascalCase members (README, Naming)

struct Event {
    std::string Name;
    std::string Description;
    std::string Type;
    std::string Environment;
    std::string Service;
    std::int64_t CompareAfterMinutes = 0;
    std::optional<std::map<std::string, std::string>> Options;  // never filled here

    static constexpr auto kFields = utils::Describe(
        "Event", utils::Field{"name", &Event::Name}, utils::Field{"description", &Event::Description},
        utils::Field{"type", &Event::Type}, utils::Field{"environment", &Event::Environment},
        utils::Field{"service", &Event::Service}, utils::Field{"compareAfterMinutes", &Event::CompareAfterMinutes},
        utils::Field{"options", &Event::Options});
};

struct EventCreated {
    std::int64_t Id = 0;
    std::string Application;
    std::string Service;
    std::string Environment;

    static constexpr auto kFields = utils::Describe(
        "EventCreated", utils::Field{"id", &EventCreated::Id}, utils::Field{"name", &EventCreated::Application},
        utils::Field{"service", &EventCreated::Service}, utils::Field{"environment", &EventCreated::Environment});
};

struct EventCreatedError {
    std::string Message;

    static constexpr auto kFields =
        utils::Describe("EventCreatedError", utils::Field{"msg", &EventCreatedError::Message});
};

// Creates the event. Only a 2xx answer with a JSON body counts as created; a
// failure is the whole message users see, the service's "msg" included.
[[nodiscard]] std::expected<EventCreated, std::string> CreateEvent(BackendClient& backend, const Settings& settings,
                                                                   const Application& application, const Event& event);

// NOLINTEND(readability-identifier-naming)

}  // namespace morvalen::profiler
