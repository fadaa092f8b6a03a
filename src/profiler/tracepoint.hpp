#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "profiler/backend.hpp"
#include "utils/json.hpp"

// The records and the call of the tracepoint-rule endpoint.
namespace morvalen::profiler {

struct TracepointAnnotation {
    std::string Name;   // "name"
    std::string Value;  // "value"
};

struct AddTracepointRequest {
    bool NotifyOnCompletion = false;                              // "notifyOnCompletion"
    bool NotifyOnFirst = false;                                   // "notifyOnFirst"
    bool NotifyOnFirstSlow = false;                               // "notifyOnFirstSlow"
    std::int64_t NotifyOnFirstSlowThreshold = 0;                  // "notifyOnFirstSlowThreshold"
    std::int64_t FilterThresholdMs = 0;                           // "filterThresholdMs"
    std::int64_t FilterThresholdMemoryMb = 0;                     // "filterThresholdMemoryMb"
    std::vector<TracepointAnnotation> Annotations;                // "annotations", never null
    std::map<std::string, std::string> NotificationIntegrations;  // "notificationIntegrations", never null
    bool NotificationPersonalEmail = false;                       // "notificationPersonalEmail"
    std::int64_t Duration = 0;                                    // "duration", minutes
    std::string Transaction;                                      // "transaction"
    std::string Environment;                                      // "env"
    std::string Service;                                          // "s"
    bool EnableCallgraph = false;                                 // "enableCallgraph"
    std::int64_t CallgraphDuration = 0;                           // "callgraphDuration"
};

struct AddTraceBoostResponse {
    std::int64_t Status = 0;   // "status": below 400 is success
    std::string ErrorMessage;  // "msg"
    bool Error = false;        // "error"
    std::int64_t Id = 0;       // "id"
    std::string ReferenceId;   // "referenceId"
};

utils::json::Ordered EncodeValue(const TracepointAnnotation& value);
utils::json::Ordered EncodeValue(const AddTracepointRequest& value);
void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, AddTraceBoostResponse& out);

// The code sent for a --callgraph-duration text; unknown texts count as "until-first".
std::int64_t CallgraphDurationCode(const std::string& text);

// Creates the rule. An HTTP status of 400 or more fails with the answer's
// "msg" (or the status when there is none); so does a "status" of 400 or more.
std::expected<AddTraceBoostResponse, std::string> AddTracepoint(BackendClient& backend, const Settings& settings,
                                                                const Application& application,
                                                                const AddTracepointRequest& boost);

}  // namespace morvalen::profiler
