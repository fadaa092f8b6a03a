#include "profiler/records.hpp"

#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::profiler {

using utils::json::Decoder;
using utils::json::EncodeValue;
using utils::json::Ordered;
using utils::json::Value;

std::string Settings::Endpoint() const { return EndpointBase.empty() ? kDefaultEndpoint : EndpointBase; }

std::string Settings::ShownEndpoint() const { return utils::ForTerminal(utils::RedactPassword(Endpoint())); }

const Application* Settings::FindApplication(const std::string& name) const {
    if (!Applications) return nullptr;
    auto it = Applications->find(name);
    return it == Applications->end() ? nullptr : &it->second;
}

std::vector<std::string> Settings::ProjectNames() const {
    std::vector<std::string> names;
    if (Applications) {
        for (const auto& [name, app] : *Applications) names.push_back(name);
    }
    return names;
}

Ordered EncodeValue(const Application& value) {
    Ordered out = Ordered::object();
    out["organization"] = value.Organization;
    out["name"] = value.Name;
    out["availableHosts"] = utils::json::EncodeValue(value.AvailableHosts);
    out["signature"] = value.Signature;
    return out;
}

Ordered EncodeValue(const Settings& value) {
    Ordered out = Ordered::object();
    out["token"] = value.Token;
    out["apps"] = utils::json::EncodeValue(value.Applications);
    out["endpoint"] = value.EndpointBase;
    return out;
}

Ordered EncodeValue(const TraceRequest& value) {
    Ordered out = Ordered::object();
    out["ref"] = value.Reference;
    return out;
}

Ordered EncodeValue(const Trace& value) {
    Ordered out = Ordered::object();
    out["transaction"] = value.Transaction;
    out["wallTime"] = value.WallTime;
    out["url"] = value.Url;
    out["layers"] = utils::json::EncodeValue(value.Layers);
    out["id"] = value.Id;
    return out;
}

Ordered EncodeValue(const TraceResponse& value) {
    Ordered out = Ordered::object();
    out["traces"] = utils::json::EncodeValue(value.Traces);
    return out;
}

void DecodeValue(Decoder& decoder, const Value& value, Application& out) {
    if (!decoder.ExpectObject(value, "Application")) return;
    decoder.Field(value, "organization", out.Organization);
    decoder.Field(value, "name", out.Name);
    decoder.Field(value, "availableHosts", out.AvailableHosts);
    decoder.Field(value, "signature", out.Signature);
}

void DecodeValue(Decoder& decoder, const Value& value, Settings& out) {
    if (!decoder.ExpectObject(value, "Settings")) return;
    decoder.Field(value, "token", out.Token);
    decoder.Field(value, "apps", out.Applications);
    decoder.Field(value, "endpoint", out.EndpointBase);
}

void DecodeValue(Decoder& decoder, const Value& value, ProfilingHash& out) {
    if (!decoder.ExpectObject(value, "ProfilingHash")) return;
    decoder.Field(value, "session", out.Session);
    decoder.Field(value, "uuid", out.Uuid);
}

void DecodeValue(Decoder& decoder, const Value& value, ProfilingHashErrorResponse& out) {
    if (!decoder.ExpectObject(value, "ProfilingHashErrorResponse")) return;
    decoder.Field(value, "message", out.Message);
}

void DecodeValue(Decoder& decoder, const Value& value, SettingsErrorBody& out) {
    if (!decoder.ExpectObject(value, "SettingsErrorBody")) return;
    decoder.Field(value, "error", out.Error);
    decoder.Field(value, "msg", out.Msg);
}

void DecodeValue(Decoder& decoder, const Value& value, Trace& out) {
    if (!decoder.ExpectObject(value, "Trace")) return;
    decoder.Field(value, "transaction", out.Transaction);
    decoder.Field(value, "wallTime", out.WallTime);
    decoder.Field(value, "url", out.Url);
    decoder.Field(value, "layers", out.Layers);
    decoder.Field(value, "id", out.Id);
}

void DecodeValue(Decoder& decoder, const Value& value, TraceResponse& out) {
    if (!decoder.ExpectObject(value, "TraceResponse")) return;
    decoder.Field(value, "traces", out.Traces);
}

void DecodeValue(Decoder& decoder, const Value& value, RunHistory& out) {
    std::optional<std::map<std::string, std::vector<Trace>>> history;
    utils::json::DecodeValue(decoder, value, history);
    if (history) out = std::move(*history);
}

}  // namespace morvalen::profiler
