#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "profiler/backend.hpp"
#include "utils/record_fields.hpp"

// The records and the call of the tracepoint-rule endpoint.
namespace morvalen::profiler {

// NOLINTBEGIN(readability-identifier-naming): wire records keep PascalCase members (README, Naming)

struct TracepointAnnotation {
    std::string Name;
    std::string Value;

    static constexpr auto kFields =
        utils::Describe("TracepointAnnotation", utils::Field{"name", &TracepointAnnotation::Name},
                        utils::Field{"value", &TracepointAnnotation::Value});
};

struct AddTracepointRequest {
    bool NotifyOnCompletion = false;
    bool NotifyOnFirst = false;
    bool NotifyOnFirstSlow = false;
    std::int64_t NotifyOnFirstSlowThreshold = 0;
    std::int64_t FilterThresholdMs = 0;
    std::int64_t FilterThresholdMemoryMb = 0;
    std::vector<TracepointAnnotation> Annotations;                // never null
    std::map<std::string, std::string> NotificationIntegrations;  // never null
    bool NotificationPersonalEmail = false;
    std::int64_t Duration = 0;  // minutes
    std::string Transaction;
    std::string Environment;
    std::string Service;
    bool EnableCallgraph = false;
    std::int64_t CallgraphDuration = 0;

    using R = AddTracepointRequest;
    static constexpr auto kFields = utils::Describe(
        "AddTracepointRequest", utils::Field{"notifyOnCompletion", &R::NotifyOnCompletion},
        utils::Field{"notifyOnFirst", &R::NotifyOnFirst}, utils::Field{"notifyOnFirstSlow", &R::NotifyOnFirstSlow},
        utils::Field{"notifyOnFirstSlowThreshold", &R::NotifyOnFirstSlowThreshold},
        utils::Field{"filterThresholdMs", &R::FilterThresholdMs},
        utils::Field{"filterThresholdMemoryMb", &R::FilterThresholdMemoryMb},
        utils::Field{"annotations", &R::Annotations},
        utils::Field{"notificationIntegrations", &R::NotificationIntegrations},
        utils::Field{"notificationPersonalEmail", &R::NotificationPersonalEmail},
        utils::Field{"duration", &R::Duration}, utils::Field{"transaction", &R::Transaction},
        utils::Field{"env", &R::Environment}, utils::Field{"s", &R::Service},
        utils::Field{"enableCallgraph", &R::EnableCallgraph}, utils::Field{"callgraphDuration", &R::CallgraphDuration});
};

struct AddTracepointResponse {
    std::int64_t Status = 0;  // below 400 is success
    std::string ErrorMessage;
    bool Error = false;
    std::int64_t Id = 0;
    std::string ReferenceId;

    using R = AddTracepointResponse;
    static constexpr auto kFields = utils::Describe(
        "AddTracepointResponse", utils::Field{"status", &R::Status}, utils::Field{"msg", &R::ErrorMessage},
        utils::Field{"error", &R::Error}, utils::Field{"id", &R::Id}, utils::Field{"referenceId", &R::ReferenceId});
};

// The code sent for a --callgraph-duration text; unknown texts count as "until-first".
std::int64_t CallgraphDurationCode(const std::string& text);

// Creates the rule. An HTTP status of 400 or more fails with the answer's
// "msg" (or the status when there is none); so does a "status" of 400 or more.
[[nodiscard]] std::expected<AddTracepointResponse, std::string> AddTracepoint(BackendClient& backend,
                                                                              const Settings& settings,
                                                                              const Application& application,
                                                                              const AddTracepointRequest& boost);

// NOLINTEND(readability-identifier-naming)

}  // namespace morvalen::profiler
