// The PHP probe against the real interpreter, and against small fake
// interpreters for what the real one cannot show.
#include "profiler/setup_data_provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "commands/run_setup.hpp"
#include "profiler/command_line_arguments_parser.hpp"
#include "support/cli_runner.hpp"

namespace morvalen {
namespace {

using profiler::Application;
using profiler::Settings;

class Probe : public ::testing::Test {
protected:
    // Puts a fake `php` whose body is `script` first on the PATH.
    utils::Environment FakePhp(const std::string& script, std::vector<std::string> extra = {}) {
        // WriteFakeProgram returns the directory, which is what the PATH needs. The system
        // directories follow it, so a script still finds tools such as sleep. Each call overwrites
        // the same bin/php, so a provider must have done its probing before the next call.
        extra.push_back("PATH=" + testing::WriteFakeProgram(dir / "bin", "php", script) + ":/usr/bin:/bin");
        return utils::Environment(extra);
    }

    testing::ScratchDir dir;
};

TEST_F(Probe, RealPhpWithoutTheExtension) {
    utils::Environment env({"PATH=/usr/bin:/bin", "MORVALEN_APIKEY=from-env"});
    // The probe runs while the provider is being made; a null result means that it failed.
    auto provider = profiler::NewPhpCliProvider("php", env, utils::RunProcess);
    ASSERT_TRUE(provider) << "php-cli must be installed";
    EXPECT_FALSE(provider->IsExtensionLoaded());
    EXPECT_EQ(provider->Data().ApiKeyFromEnv, "from-env");
    EXPECT_EQ(provider->GetApiKey(), "from-env");
    // The missing extension is reported even though a key was found, so it is checked without
    // regard to the key.
    EXPECT_EQ(commands::ValidatePhpCliSetup(*provider).error(), "Morvalen PHP extension not loaded");
}

TEST_F(Probe, ProbeScriptIsExact) {
    // The script the extension's users have always seen in process lists, byte for byte.
    EXPECT_EQ(std::string(profiler::kPhpProbeScript),
              "echo json_encode([\n"
              "             'extensionLoaded' => extension_loaded('morvalen'),\n"
              "             'apiKeyFromIni' => ini_get('morvalen.api_key') ?: '',\n"
              "             'apiKeyFromEnv' => isset($_SERVER['MORVALEN_APIKEY']) ? $_SERVER['MORVALEN_APIKEY'] : '',\n"
              "        ]);");
    // The fake interpreter echoes its arguments back for inspection.
    auto env = FakePhp(R"(printf '%s' "$2" > ")" + dir / "args" + R"("; echo '{}')");
    // The script arrives as the second argument, and printf '%s' stores it without an added
    // newline, so the bytes can be compared. An empty object is enough of an answer for the
    // provider to be made.
    ASSERT_TRUE(profiler::NewPhpCliProvider("php", env, utils::RunProcess));
    EXPECT_EQ(testing::ReadFile(dir / "args"), profiler::kPhpProbeScript);
}

TEST_F(Probe, LoadedExtensionAndKeys) {
    auto env = FakePhp(R"(echo '{"extensionLoaded":true,"apiKeyFromIni":"ini-key","apiKeyFromEnv":""}')");
    auto provider = profiler::NewPhpCliProvider("php", env, utils::RunProcess);
    ASSERT_TRUE(provider);
    EXPECT_TRUE(provider->IsExtensionLoaded());
    // The key from the environment is empty here and does not hide the one from the ini file.
    EXPECT_EQ(provider->GetApiKey(), "ini-key");
    EXPECT_TRUE(commands::ValidatePhpCliSetup(*provider));

    // With both keys set the environment wins. Blanks around the object and a member the tool does
    // not know are accepted.
    auto both =
        FakePhp(R"(echo '  {"extensionLoaded":true,"apiKeyFromIni":"ini","apiKeyFromEnv":"env","other":[1]}  ')");
    EXPECT_EQ(profiler::NewPhpCliProvider("php", both, utils::RunProcess)->GetApiKey(), "env");

    // Members left out count as empty, so the extension is present but the key is not.
    auto noKey = FakePhp(R"(echo '{"extensionLoaded":true}')");
    EXPECT_EQ(commands::ValidatePhpCliSetup(*profiler::NewPhpCliProvider("php", noKey, utils::RunProcess)).error(),
              "no API key found");
}

TEST_F(Probe, BrokenInterpretersFallBackToTheEnvironment) {
    // Each script breaks the probe in one way: text before the JSON, a failing exit status despite
    // good JSON, a member of the wrong type, no JSON, null, an array, death by a signal, and no
    // answer in time. The `exec` turns the shell itself into sleep, so the timeout hits the
    // sleeping process and leaves no child behind.
    const std::vector<std::string> scripts = {
        R"(echo 'PHP Notice: something'; echo '{"extensionLoaded":true}')",
        R"(echo '{"extensionLoaded":true}'; exit 3)",
        R"(echo '{"extensionLoaded":"yes"}')",
        R"(echo '')",
        R"(echo 'null')",
        R"(echo '[true]')",
        R"(kill -9 $$)",
        R"(exec sleep 30)",
    };
    for (const auto& script : scripts) {
        auto env = FakePhp(script, {"MORVALEN_APIKEY=shell-key"});
        // 300 ms against a sleep of 30 s: the hanging script is cut off early, while the others
        // have time to finish.
        profiler::PhpCliProvider provider("php", env, utils::RunProcess, std::chrono::milliseconds(300));
        auto probed = provider.Initialize();
        ASSERT_FALSE(probed) << script;
        EXPECT_TRUE(probed.error().starts_with("failed loading morvalen installation data: ")) << probed.error();

        // SetupDataProviderForExecutable takes no timeout, so the runner passed to it sets a
        // shorter one. The launch is const and has to be copied for that.
        auto chosen = commands::SetupDataProviderForExecutable("php", env, [](const utils::ProcessSpec& launch) {
            auto bounded = launch;
            bounded.timeout = std::chrono::milliseconds(300);
            return utils::RunProcess(bounded);
        });
        EXPECT_FALSE(chosen->IsExtensionLoaded());
        EXPECT_EQ(chosen->GetApiKey(), "shell-key") << script;
    }
    // Missing or not executable.
    utils::Environment nowhere({"PATH=" + dir / "empty"});
    // There is no key in this environment either, so the fallback yields an empty one instead of
    // failing.
    EXPECT_EQ(commands::SetupDataProviderForExecutable("php", nowhere, utils::RunProcess)->GetApiKey(), "");
}

TEST_F(Probe, OnlyPhpExecutablesAreProbed) {
    int probes = 0;
    // Counts by reference and then runs the program for real, so `probes` has to outlive the
    // runner.
    utils::ProcessRunner counting = [&probes](const utils::ProcessSpec& launch) {
        ++probes;
        return utils::RunProcess(launch);
    };
    utils::Environment env({"PATH=/usr/bin:/bin", "MORVALEN_APIKEY=k"});
    // php-cgi is passed over although its name starts with php, and a full path makes no
    // difference for env. The key comes straight from the environment.
    for (const std::string executable : {"curl", "sudo", "/usr/bin/env", "php-cgi"}) {
        EXPECT_EQ(commands::SetupDataProviderForExecutable(executable, env, counting)->GetApiKey(), "k");
    }
    EXPECT_EQ(probes, 0);
}

TEST(Validation, ApiKeyMessages) {
    // The CLI token is 64 times t, which the second case below uses as its key to be recognized as
    // the token itself.
    Settings settings{std::string(64, 't'), std::map<std::string, Application>{}, "https://other.test"};
    (*settings.Applications)["acme/shop"] = {"acme", "shop", std::nullopt,
                                             profiler::CreateAppNameSignature("acme/shop", "good").value()};
    const std::string tail =
        " You can find set-up instructions for this project, including the API key, on "
        "https://morvalen.io/o/acme/shop/installation";
    // The application's signature was made with "good", so no other key matches it. 64 characters
    // are the length of a CLI token; 63 and 65 lie on either side and get the plain mismatch
    // message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"good", ""},
        {std::string(64, 't'),
         "The PHP extension has been configured with the CLI token instead of the project-specific API key."},
        {std::string(64, 'x'),
         "The API key configured in the PHP extension is too long and matches the format of a CLI token. "
         "The PHP extension needs to be configured with the project-specific API key."},
        {std::string(63, 'x'), "The API key configured in the PHP extension does not match the specified project."},
        {std::string(65, 'x'), "The API key configured in the PHP extension does not match the specified project."},
    };
    // Reports the extension as loaded and a key as set, so that validation gets as far as
    // comparing the key.
    class Loaded : public profiler::SetupDataProvider {
    public:
        explicit Loaded(std::string key) : key_(std::move(key)) {}
        [[nodiscard]] std::string GetApiKey() const override { return key_; }
        [[nodiscard]] bool IsApiKeySet() const override { return true; }
        [[nodiscard]] bool IsExtensionLoaded() const override { return true; }

    private:
        std::string key_;
    };
    for (const auto& [key, message] : cases) {
        std::ostringstream out;
        auto result = commands::ValidateProfilingPreconditions(out, settings, Loaded(key), "acme/shop", "php8.2");
        EXPECT_EQ(out.str(), "");
        if (message.empty()) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), message + tail);
        }
    }
    std::ostringstream out;
    // The key is wrong, yet nothing is refused or printed: for an executable that is not PHP the
    // key is not checked, whereas php8.2 above is treated as PHP.
    EXPECT_TRUE(commands::ValidateProfilingPreconditions(out, settings, Loaded("bad"), "acme/shop", "sudo"));
    EXPECT_EQ(out.str(), "");

    utils::Environment env;
    profiler::ShellEnvironmentProvider none(env);
    // Without the extension the user is warned and profiling goes ahead. `out` was still empty
    // after the sudo call, so the whole text can be compared.
    EXPECT_TRUE(commands::ValidateProfilingPreconditions(out, settings, none, "acme/shop", "php"));
    EXPECT_EQ(out.str(),
              "WARNING: failed to validate morvalen PHP CLI setup - Morvalen PHP extension not loaded.\n"
              "Attempt to start profiling but changes to Morvalen PHP extension configuration might be necessary to "
              "get a result.\n");
}

}  // namespace
}  // namespace morvalen
