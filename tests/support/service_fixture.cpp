#include <gtest/gtest.h>

#include "support/service_fixture.hpp"

#include <stdexcept>

namespace morvalen::testing {

std::vector<standin::Project> DefaultProjects() {
    return {
        {"acme", "shop", {"shop.acme.test"}, "shop-api-key"},
        {"acme", "blog", {"blog.acme.test", "news.acme.test"}, "blog-api-key"},
    };
}

TestCertificates::TestCertificates(const std::string& dir) {
    caFile = dir + "/ca.pem";
    certFile = dir + "/server.pem";
    keyFile = dir + "/server.key";
    const std::string script =
        "set -e; cd '" + dir +
        "'\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Test CA' -keyout ca.key -out ca.pem 2>/dev/null\n"
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key -out server.csr 2>/dev/null\n"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf\n"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out "
        "server.pem 2>/dev/null\n";
    auto result = RunProgram("/bin/sh", {"sh", "-c", script}, {"PATH=/usr/bin:/bin"});
    if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
}

void ServiceFixture::SetUp() {
    service = std::make_unique<standin::Service>(kToken, DefaultProjects());
    service->Start();
    env = BaseEnvironment(scratch);
}

void ServiceFixture::TearDown() {
    for (const auto& path : service->UnusedScripts()) ADD_FAILURE() << "scripted answer never requested: " << path;
}

InProcessResult ServiceFixture::RunInProcess(const std::vector<std::string>& args, int draw) {
    // No network is given, so the setup's default applies: the real network module.
    return RunCommandLineInProcess(args, {.env = env, .draw = draw});
}

void ServiceFixture::ServeOverHttps() {
    const TestCertificates certificates(scratch.Path().string());
    // Replaces the service SetUp started, so scripts put on that one are lost; import settings
    // afterwards, since the import passes the current service's address.
    service = std::make_unique<standin::Service>(kToken, DefaultProjects());
    service->Start(0, certificates.certFile, certificates.keyFile);
    env.push_back("SSL_CERT_FILE=" + certificates.caFile);
}

void ServiceFixture::WriteSettings(const std::string& json) {
    std::filesystem::create_directories(scratch / "settings");
    WriteFile(SettingsFile(), json, std::filesystem::perms(0600));
}

void ServiceFixture::ImportSettings() {
    auto result = Run({"import", kToken, "--endpoint", service->BaseUrl()});
    // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
    // failure.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
}

void ServiceFixture::ExpectRunFlagErrors(const std::vector<FlagErrorCase>& cases) {
    for (const auto& [flags, error] : cases) {
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), flags.begin(), flags.end());
        // The program itself would exit with 0, so status 1 comes from the flags being refused.
        args.insert(args.end(), {"acme/shop", "sh", "-c", "exit 0"});
        const auto result = Run(args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(error), std::string::npos) << result.err;
    }
}

}  // namespace morvalen::testing
