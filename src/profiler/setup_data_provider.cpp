/*
 * Asks a PHP interpreter about the profiler extension, its API key and its own version by running
 * one-line scripts in a child process. Both questions share one helper that finds the interpreter,
 * runs it and hands back its standard output or an error text. The provider stores the decoded
 * answer, and its getters read only that record, so Initialize has to succeed before they say
 * anything about the installation.
 */
#include "profiler/setup_data_provider.hpp"

#include "utils/executable.hpp"
#include "utils/json.hpp"
#include "utils/strings.hpp"

namespace morvalen::profiler {

// ini_get gives false for a setting PHP does not know, as when the extension is not loaded; the ?:
// '' turns that into an empty string, so the field stays a JSON string.
const char* const kPhpProbeScript =
    "echo json_encode([\n"
    "             'extensionLoaded' => extension_loaded('morvalen'),\n"
    "             'apiKeyFromIni' => ini_get('morvalen.api_key') ?: '',\n"
    "             'apiKeyFromEnv' => isset($_SERVER['MORVALEN_APIKEY']) ? $_SERVER['MORVALEN_APIKEY'] : '',\n"
    "        ]);";

namespace {

// The probe prints a line of JSON; an interpreter that floods its output
// (a broken php.ini, a wrapper script gone wrong) is stopped at this size
// instead of filling memory, and the probe counts as failed.
constexpr std::size_t kProbeOutputLimit = std::size_t{1} << 20;

// Runs `<php> -r <script>` with no input and collects what it prints.
std::expected<std::string, std::string> runPhpScript(const std::string& phpExecutable, const char* script,
                                                     const utils::Environment& env, const utils::ProcessRunner& runner,
                                                     std::chrono::milliseconds timeout) {
    // The search uses the PATH of the given environment, the same one the child receives, while
    // argv keeps the name as the caller wrote it.
    auto path = utils::LookPath(phpExecutable, env);
    if (!path) return std::unexpected(path.error());
    const utils::ProcessSpec probe{
        .path = *path,
        .argv = {phpExecutable, "-r", script},
        .env = env.Entries(),
        .in = utils::Stream::Null,
        .out = utils::Stream::Capture,
        .err = utils::Stream::Capture,
        .timeout = timeout,
        .captureLimit = kProbeOutputLimit,
    };
    auto result = runner(probe);
    if (!result) return std::unexpected(result.error());
    // The runner's own error is handled above; this catches a process that ran but did not
    // succeed, whose output is then not used.
    if (!result->Succeeded()) return std::unexpected(result->Describe());
    return std::move(result->out);
}

}  // namespace

std::expected<void, std::string> PhpCliProvider::Initialize() {
    auto fail = [](const std::string& why) {
        return std::unexpected("failed loading morvalen installation data: " + why);
    };
    auto output = runPhpScript(phpExecutable_, kPhpProbeScript, env_, runner_, probeTimeout_);
    if (!output) return fail(output.error());
    utils::json::Decoder decoder;
    auto parsed = utils::json::Parse(*output);
    if (!parsed) return fail(parsed.error());
    SetupData data;
    // null is valid JSON and gets past Parse, so it is recorded as a failure here and reported by
    // the check after decoding.
    if (parsed->is_null()) decoder.Fail("json: the probe printed null");
    utils::json::DecodeValue(decoder, *parsed, data);
    if (decoder.Error()) return fail(*decoder.Error());
    // Stored only after every check has passed, so a failed probe leaves the record as it was.
    setupData_ = data;
    return {};
}

std::string PhpCliProvider::GetApiKey() const {
    // The environment wins over the ini setting: with "abc" in the environment and "xyz" in the
    // ini file the key is "abc". A variable set to an empty string counts as unset.
    return setupData_.ApiKeyFromEnv.empty() ? setupData_.ApiKeyFromIni : setupData_.ApiKeyFromEnv;
}

bool PhpCliProvider::IsApiKeySet() const { return !GetApiKey().empty(); }

std::expected<std::string, std::string> PhpVersion(const std::string& phpExecutable, const utils::Environment& env,
                                                   const utils::ProcessRunner& runner) {
    auto output = runPhpScript(phpExecutable, "echo PHP_VERSION;", env, runner, kProbeTimeout);
    if (!output) return std::unexpected(output.error());
    // Trimmed first, so a line break at the end does not fail the check below. "8.3.6" passes,
    // while a notice with spaces in it is refused.
    const std::string version = utils::TrimRight(*output);
    // Anything else than a short version means the interpreter printed notices.
    if (version.empty() || version.size() > 40 || version.find_first_of(" \n") != std::string::npos)
        return std::unexpected("unexpected answer to PHP_VERSION");
    return version;
}

std::unique_ptr<PhpCliProvider> NewPhpCliProvider(const std::string& phpExecutable, const utils::Environment& env,
                                                  utils::ProcessRunner runner) {
    // The provider keeps a reference to env, so env must outlive the returned object.
    auto provider = std::make_unique<PhpCliProvider>(phpExecutable, env, std::move(runner));
    // The reason for the failure is dropped here; a caller that wants to show it has to call
    // Initialize itself.
    if (!provider->Initialize()) return nullptr;
    return provider;
}

}  // namespace morvalen::profiler
