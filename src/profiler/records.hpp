#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/record_fields.hpp"

// The records kept in the settings directory and exchanged with the service.
// Each declares its JSON keys once, in key order, in its field table (kFields);
// std::optional marks a map or list that may be absent (written as null) as
// opposed to empty.
namespace morvalen::profiler {

struct Application {
    std::string Organization;
    std::string Name;
    std::optional<std::vector<std::string>> AvailableHosts;
    std::string Signature;

    static constexpr auto kFields = utils::Describe(
        "Application", utils::Field{"organization", &Application::Organization},
        utils::Field{"name", &Application::Name}, utils::Field{"availableHosts", &Application::AvailableHosts},
        utils::Field{"signature", &Application::Signature});
};

struct Settings {
    std::string Token;
    std::optional<std::map<std::string, Application>> Applications;
    std::string EndpointBase;

    static constexpr auto kFields = utils::Describe("Settings", utils::Field{"token", &Settings::Token},
                                                    utils::Field{"apps", &Settings::Applications},
                                                    utils::Field{"endpoint", &Settings::EndpointBase});

    // The service's base address: EndpointBase, or the built-in default.
    [[nodiscard]] std::string Endpoint() const;
    // The base address as printed: its password hidden, control characters visible.
    [[nodiscard]] std::string ShownEndpoint() const;
    [[nodiscard]] const Application* FindApplication(const std::string& name) const;
    [[nodiscard]] std::vector<std::string> ProjectNames() const;
};

struct ProfilingHash {
    std::string Session;
    std::string Uuid;

    static constexpr auto kFields = utils::Describe("ProfilingHash", utils::Field{"session", &ProfilingHash::Session},
                                                    utils::Field{"uuid", &ProfilingHash::Uuid});
};

struct ProfilingHashErrorResponse {
    std::string Message;

    static constexpr auto kFields =
        utils::Describe("ProfilingHashErrorResponse", utils::Field{"message", &ProfilingHashErrorResponse::Message});
};

struct SettingsErrorBody {
    std::string Error;
    std::string Msg;

    static constexpr auto kFields =
        utils::Describe("SettingsErrorBody", utils::Field{"error", &SettingsErrorBody::Error},
                        utils::Field{"msg", &SettingsErrorBody::Msg});
};

struct TraceRequest {
    std::string Reference;

    static constexpr auto kFields = utils::Describe("TraceRequest", utils::Field{"ref", &TraceRequest::Reference});
};

struct Trace {
    std::string Transaction;
    std::int64_t WallTime = 0;  // milliseconds
    std::string Url;
    std::optional<std::map<std::string, std::int64_t>> Layers;  // milliseconds per layer
    std::string Id;

    static constexpr auto kFields = utils::Describe(
        "Trace", utils::Field{"transaction", &Trace::Transaction}, utils::Field{"wallTime", &Trace::WallTime},
        utils::Field{"url", &Trace::Url}, utils::Field{"layers", &Trace::Layers}, utils::Field{"id", &Trace::Id});
};

struct TraceResponse {
    std::optional<std::vector<Trace>> Traces;

    static constexpr auto kFields = utils::Describe("TraceResponse", utils::Field{"traces", &TraceResponse::Traces});
};

// A trace as the run history keeps it: the service's record, with only the
// figures that are measurements (profiler/figures.hpp: a figure that is not
// one is left out, never written as 0), and when this tool recorded it.
// Entries of older files have no "recordedAt", read as empty and are written
// again without it; readers ignore keys they do not know, so either form
// reads anywhere.
struct RecordedTrace {
    std::string Transaction = {};
    std::optional<std::int64_t> WallTime = std::nullopt;  // milliseconds; none: no measurement, never a baseline
    std::string Url = {};
    std::optional<std::map<std::string, std::int64_t>> Layers = std::nullopt;  // milliseconds per layer
    std::string Id = {};
    std::string RecordedAt = {};  // UTC, RFC 3339 to the second ("2026-12-16T08:30:00Z"); empty: unknown
    std::optional<std::int64_t> ExitStatus = std::nullopt;  // of the run that made it; none in older files
    std::string Budget = {};  // the series' budget: "passed", "failed", "not checked", "none"; empty: no gate
    std::string Series = {};  // shared by the traces of one invocation of a gate; empty: none

    static constexpr auto kFields =
        utils::Describe("Trace", utils::Field{"transaction", &RecordedTrace::Transaction},
                        utils::Field{"wallTime", &RecordedTrace::WallTime, utils::Presence::OmitWhenEmpty},
                        utils::Field{"url", &RecordedTrace::Url}, utils::Field{"layers", &RecordedTrace::Layers},
                        utils::Field{"id", &RecordedTrace::Id},
                        utils::Field{"recordedAt", &RecordedTrace::RecordedAt, utils::Presence::OmitWhenEmpty},
                        utils::Field{"exitStatus", &RecordedTrace::ExitStatus, utils::Presence::OmitWhenEmpty},
                        utils::Field{"budget", &RecordedTrace::Budget, utils::Presence::OmitWhenEmpty},
                        utils::Field{"series", &RecordedTrace::Series, utils::Presence::OmitWhenEmpty});
};

// Project name to its traces, newest first.
using RunHistory = std::map<std::string, std::vector<RecordedTrace>>;

// The built-in service address, used when the settings name none.
inline constexpr const char* kDefaultEndpoint = "https://morvalen.io";

}  // namespace morvalen::profiler
