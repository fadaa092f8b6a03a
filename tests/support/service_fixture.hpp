#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "standin/service.hpp"
#include "support/cli_runner.hpp"
#include "support/in_process.hpp"

namespace morvalen::testing {

// The projects every test service knows, with their API keys.
std::vector<standin::Project> DefaultProjects();

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost, made with the openssl command in `dir`.
struct TestCertificates {
    explicit TestCertificates(const std::string& dir);
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

// The outcome of running the command line inside the test process.
using InProcessResult = InProcessOutcome;

// A stand-in service on loopback plus a private settings directory.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    // Fails the test when it scripted an answer that nothing requested.
    void TearDown() override;

    // Restarts the service on HTTPS, with a certificate authority made for the
    // test that the tool (and curl) trust through SSL_CERT_FILE.
    void ServeOverHttps();

    // Writes settings.json as an import would have.
    void WriteSettings(const std::string& json);
    void ImportSettings();
    [[nodiscard]] std::string SettingsFile() const { return scratch / "settings/settings.json"; }
    [[nodiscard]] std::string HistoryFile() const { return scratch / "settings/run-history.json"; }
    CliResult Run(const std::vector<std::string>& args, const std::string& input = "") {
        return RunMorvalen(args, env, input);
    }
    // Each case: `run FLAGS acme/shop sh -c 'exit 0'` ends with status 1 and
    // standard error holds the case's text.
    using FlagErrorCase = std::pair<std::vector<std::string>, std::string>;
    void ExpectRunFlagErrors(const std::vector<FlagErrorCase>& cases);
    // Runs the command line in this process with `env`, no real pauses and
    // `draw` as the random sampling draw.
    InProcessResult RunInProcess(const std::vector<std::string>& args, int draw = 0);

    ScratchDir scratch;
    std::unique_ptr<standin::Service> service;
    std::vector<std::string> env;
};

}  // namespace morvalen::testing
