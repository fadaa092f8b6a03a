#include "profiler/event.hpp"

namespace morvalen::profiler {

utils::json::Ordered EncodeValue(const Event& value) {
    utils::json::Ordered out = utils::json::Ordered::object();
    out["name"] = value.Name;
    out["description"] = value.Description;
    out["type"] = value.Type;
    out["environment"] = value.Environment;
    out["service"] = value.Service;
    out["compareAfterMinutes"] = value.CompareAfterMinutes;
    out["options"] = utils::json::EncodeValue(value.Options);
    return out;
}

void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, EventCreated& out) {
    if (!decoder.ExpectObject(value, "EventCreated")) return;
    decoder.Field(value, "id", out.Id);
    decoder.Field(value, "name", out.Application);
    decoder.Field(value, "service", out.Service);
    decoder.Field(value, "environment", out.Environment);
}

void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, EventCreatedError& out) {
    if (!decoder.ExpectObject(value, "EventCreatedError")) return;
    decoder.Field(value, "msg", out.Message);
}

}  // namespace morvalen::profiler
