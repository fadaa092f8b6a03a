#pragma once

#include <expected>
#include <memory>
#include <string>

#include "profiler/api_key.hpp"
#include "utils/environment.hpp"
#include "utils/process.hpp"
#include "utils/record_fields.hpp"

namespace morvalen::profiler {

// NOLINTBEGIN(readability-identifier-naming): wire records keep PascalCase members (README, Naming)

// What a PHP installation reports about the profiler extension.
struct SetupData {
    std::string ApiKeyFromIni;  // the morvalen.api_key ini setting
    bool ExtensionLoaded = false;
    std::string ApiKeyFromEnv;  // MORVALEN_APIKEY as PHP sees it

    static constexpr auto kFields =
        utils::Describe("SetupData", utils::Field{"apiKeyFromIni", &SetupData::ApiKeyFromIni},
                        utils::Field{"extensionLoaded", &SetupData::ExtensionLoaded},
                        utils::Field{"apiKeyFromEnv", &SetupData::ApiKeyFromEnv});
};

// Whether the profiler extension is loaded and which API key it will use.
class SetupDataProvider {
public:
    virtual ~SetupDataProvider() = default;
    [[nodiscard]] virtual std::string GetApiKey() const = 0;
    [[nodiscard]] virtual bool IsApiKeySet() const = 0;
    [[nodiscard]] virtual bool IsExtensionLoaded() const = 0;
};

// How long the probe may take. An interpreter that hangs must not keep the
// wrapped command from running: the environment is asked instead.
inline constexpr std::chrono::milliseconds kProbeTimeout{10'000};

// Asks the PHP interpreter itself by running a short probe script.
class PhpCliProvider : public SetupDataProvider {
public:
    PhpCliProvider(std::string phpExecutable, const utils::Environment& env, utils::ProcessRunner runner,
                   std::chrono::milliseconds probeTimeout = kProbeTimeout)
        : phpExecutable_(std::move(phpExecutable)),
          env_(env),
          runner_(std::move(runner)),
          probeTimeout_(probeTimeout) {}

    // Runs the probe: `<php> -r <script>` with no input, the CLI's environment
    // and working directory; its output must be exactly one JSON object.
    [[nodiscard]] std::expected<void, std::string> Initialize();

    [[nodiscard]] std::string GetApiKey() const override;
    [[nodiscard]] bool IsApiKeySet() const override;
    [[nodiscard]] bool IsExtensionLoaded() const override { return setupData_.ExtensionLoaded; }

    [[nodiscard]] const SetupData& Data() const { return setupData_; }

private:
    SetupData setupData_;
    std::string phpExecutable_;
    const utils::Environment& env_;
    utils::ProcessRunner runner_;
    std::chrono::milliseconds probeTimeout_;
};

// Answers from the CLI's own environment; it never sees the extension.
class ShellEnvironmentProvider : public SetupDataProvider {
public:
    explicit ShellEnvironmentProvider(const utils::Environment& env) : env_(env) {}
    [[nodiscard]] std::string GetApiKey() const override { return env_.Get(kApiKeyVariable); }
    [[nodiscard]] bool IsApiKeySet() const override { return !GetApiKey().empty(); }
    [[nodiscard]] bool IsExtensionLoaded() const override { return false; }

private:
    const utils::Environment& env_;
};

// The probe script, sent to `php -r`.
extern const char* const kPhpProbeScript;

// The interpreter's version (PHP_VERSION), asked like the probe: `<php> -r`,
// no input, the CLI's environment, within the probe's time limit.
[[nodiscard]] std::expected<std::string, std::string> PhpVersion(const std::string& phpExecutable,
                                                                 const utils::Environment& env,
                                                                 const utils::ProcessRunner& runner);

// A provider that has run the probe, or nothing when the probe failed.
std::unique_ptr<PhpCliProvider> NewPhpCliProvider(const std::string& phpExecutable, const utils::Environment& env,
                                                  utils::ProcessRunner runner);

// NOLINTEND(readability-identifier-naming)

}  // namespace morvalen::profiler
