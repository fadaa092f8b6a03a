#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"

// The records kept in the settings directory and exchanged with the service.
// Fields are in JSON key order; std::optional marks a map or list that may be
// absent (written as null) as opposed to empty.
namespace morvalen::profiler {

struct Application {
    std::string Organization;                                // "organization"
    std::string Name;                                        // "name"
    std::optional<std::vector<std::string>> AvailableHosts;  // "availableHosts"
    std::string Signature;                                   // "signature"
};

struct Settings {
    std::string Token;                                               // "token"
    std::optional<std::map<std::string, Application>> Applications;  // "apps"
    std::string EndpointBase;                                        // "endpoint"

    // The service's base address: EndpointBase, or the built-in default.
    std::string Endpoint() const;
    // The base address as printed: its password hidden, control characters visible.
    std::string ShownEndpoint() const;
    const Application* FindApplication(const std::string& name) const;
    std::vector<std::string> ProjectNames() const;
};

struct ProfilingHash {
    std::string Session;  // "session"
    std::string Uuid;     // "uuid"
};

struct ProfilingHashErrorResponse {
    std::string Message;  // "message"
};

struct SettingsErrorBody {
    std::string Error;  // "error"
    std::string Msg;    // "msg"
};

struct TraceRequest {
    std::string Reference;  // "ref"
};

struct Trace {
    std::string Transaction;                                    // "transaction"
    std::int64_t WallTime = 0;                                  // "wallTime", milliseconds
    std::string Url;                                            // "url"
    std::optional<std::map<std::string, std::int64_t>> Layers;  // "layers", milliseconds per layer
    std::string Id;                                             // "id"
};

struct TraceResponse {
    std::optional<std::vector<Trace>> Traces;  // "traces"
};

// Project name to its traces, newest first.
using RunHistory = std::map<std::string, std::vector<Trace>>;

// The built-in service address, used when the settings name none.
inline constexpr const char* kDefaultEndpoint = "https://morvalen.io";

utils::json::Ordered EncodeValue(const Application& value);
utils::json::Ordered EncodeValue(const Settings& value);
utils::json::Ordered EncodeValue(const TraceRequest& value);
utils::json::Ordered EncodeValue(const Trace& value);
utils::json::Ordered EncodeValue(const TraceResponse& value);

void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, Application& out);
void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, Settings& out);
void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, ProfilingHash& out);
void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, ProfilingHashErrorResponse& out);
void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, SettingsErrorBody& out);
void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, Trace& out);
void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, TraceResponse& out);
void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, RunHistory& out);

}  // namespace morvalen::profiler
