#include "profiler/setup_data_provider.hpp"

#include "utils/executable.hpp"
#include "utils/json.hpp"

namespace morvalen::profiler {

const char* const kPhpProbeScript =
    "echo json_encode([\n"
    "             'extensionLoaded' => extension_loaded('morvalen'),\n"
    "             'apiKeyFromIni' => ini_get('morvalen.api_key') ?: '',\n"
    "             'apiKeyFromEnv' => isset($_SERVER['MORVALEN_APIKEY']) ? $_SERVER['MORVALEN_APIKEY'] : '',\n"
    "        ]);";

namespace {

void DecodeValue(utils::json::Decoder& decoder, const utils::json::Value& value, SetupData& out) {
    if (!decoder.ExpectObject(value, "SetupData")) {
        if (value.is_null()) decoder.Fail("json: the probe printed null");
        return;
    }
    decoder.Field(value, "apiKeyFromIni", out.ApiKeyFromIni);
    decoder.Field(value, "extensionLoaded", out.ExtensionLoaded);
    decoder.Field(value, "apiKeyFromEnv", out.ApiKeyFromEnv);
}

}  // namespace

std::expected<void, std::string> PhpCliProvider::Initialize() {
    auto fail = [](const std::string& why) {
        return std::unexpected("failed loading morvalen installation data: " + why);
    };
    auto path = utils::LookPath(phpExecutable_, env_);
    if (!path) return fail(path.error());
    utils::ProcessSpec probe{*path,
                             {phpExecutable_, "-r", kPhpProbeScript},
                             env_.Entries(),
                             utils::Stream::Null,
                             utils::Stream::Capture,
                             utils::Stream::Capture,
                             "",
                             "",
                             probeTimeout_};
    auto result = runner_(probe);
    if (!result) return fail(result.error());
    if (!result->Succeeded()) return fail(result->Describe());
    utils::json::Decoder decoder;
    auto parsed = utils::json::Parse(result->out);
    if (!parsed) return fail(parsed.error());
    SetupData data;
    DecodeValue(decoder, *parsed, data);
    if (decoder.Error()) return fail(*decoder.Error());
    setupData_ = data;
    return {};
}

std::string PhpCliProvider::GetApiKey() const {
    return setupData_.ApiKeyFromEnv.empty() ? setupData_.ApiKeyFromIni : setupData_.ApiKeyFromEnv;
}

bool PhpCliProvider::IsApiKeySet() const { return !GetApiKey().empty(); }

std::unique_ptr<PhpCliProvider> NewPhpCliProvider(const std::string& phpExecutable, const utils::Environment& env,
                                                  utils::ProcessRunner runner) {
    auto provider = std::make_unique<PhpCliProvider>(phpExecutable, env, std::move(runner));
    if (!provider->Initialize()) return nullptr;
    return provider;
}

}  // namespace morvalen::profiler
