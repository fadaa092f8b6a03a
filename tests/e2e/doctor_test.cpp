// `morvalen doctor` as a user runs it: against the stand-in over HTTPS, with
// fake PHP interpreters that answer the setup probe like configured ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

// Answers `-r` scripts like PHP with the extension loaded and the shop's key
// in its ini file; `-d morvalen.api_key=...` overrides it as with a real interpreter.
constexpr const char* kFakePhp = R"(#!/bin/sh
key="shop-api-key"
while [ "$1" = "-d" ]; do
  case "$2" in morvalen.api_key=*) key="${2#morvalen.api_key=}";; esac
  shift 2
done
case "$2" in
  *PHP_VERSION*) printf '8.3.4' ;;
  *) printf '{"extensionLoaded":true,"apiKeyFromIni":"%s","apiKeyFromEnv":"%s"}' "$key" "$MORVALEN_APIKEY" ;;
esac
)";

class Doctor : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        certificates = std::make_unique<TestCertificates>(scratch.Path().string());
        service = std::make_unique<standin::Service>(kToken, DefaultProjects());
        service->Start(0, certificates->certFile, certificates->keyFile);
        env.push_back("SSL_CERT_FILE=" + certificates->caFile);
        ImportSettings();
        fs::create_directories(scratch / "bin");
        WriteFile(scratch / "bin/php", kFakePhp, fs::perms(0755));
        // The same interpreter, started with another project's key on its command line.
        WriteFile(scratch / "bin/php-blog",
                  "#!/bin/sh\nexec " + scratch / "bin/php" + " -d morvalen.api_key=blog-api-key \"$@\"\n",
                  fs::perms(0755));
        SetPath(scratch / "bin:/usr/bin:/bin");
    }

    void SetPath(const std::string& path) {
        for (auto& entry : env) {
            if (entry.starts_with("PATH=")) entry = "PATH=" + path;
        }
    }

    // Runs doctor and checks what must hold for any outcome: nothing on
    // standard error, no secret anywhere.
    CliResult RunDoctor(const std::vector<std::string>& args) {
        std::vector<std::string> line{"doctor"};
        line.insert(line.end(), args.begin(), args.end());
        auto result = Run(line);
        EXPECT_EQ(result.err, "");
        for (const std::string secret : {kToken, "shop-api-key", "blog-api-key"}) {
            EXPECT_EQ((result.out + result.err).find(secret), std::string::npos) << secret;
        }
        return result;
    }

    [[nodiscard]] std::string ServiceLine() const {
        return "[OK] service: " + service->BaseUrl() + ", direct (loopback); trust SSL_CERT_FILE " +
               certificates->caFile + "; 2 project(s) in ";
    }

    [[nodiscard]] std::string SettingsLine() const {
        return "[OK] settings: token from " + SettingsFile() + " (mode 0600)\n";
    }

    [[nodiscard]] std::string PhpLine() const { return scratch / "bin/php" + ", PHP 8.3.4; extension loaded; "; }

    std::unique_ptr<TestCertificates> certificates;
};

// The output with the measured round-trip time taken out.
std::string withoutTimes(const std::string& text) {
    const std::string before = "project(s) in ";
    const auto at = text.find(before);
    if (at == std::string::npos) return text;
    const auto digits = at + before.size();
    std::string out = text.substr(0, digits);
    out += 'N';
    out += text.substr(text.find_first_not_of("0123456789", digits));
    return out;
}

TEST_F(Doctor, GoodSetupPassesEveryCheck) {
    auto result = RunDoctor({"acme/shop"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutTimes(result.out),
              SettingsLine() + ServiceLine() + "N ms\n[OK] project: acme/shop\n[OK] php: " + PhpLine() +
                  "API key from the ini setting morvalen.api_key; API key matches acme/shop\n")
        << result.out;
    // The request was the settings request, with the stored token.
    auto requests = service->RequestsTo("/apps/api/cli-settings");
    EXPECT_EQ(requests.back().Header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(Doctor, ReportsEachBrokenLink) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::function<void()> arrange;
        int status;
        std::vector<std::string> expectedLines;  // each a prefix of the line at its index, "" for any
    };
    const std::string mismatch =
        "[FAIL] php: " + scratch / "bin/php-blog" +
        ", PHP 8.3.4; extension loaded; API key from the ini setting morvalen.api_key; The API key configured in the "
        "PHP extension does not match the specified project. You can find set-up instructions for this project, "
        "including the API key, on https://morvalen.io/o/acme/shop/installation";
    const std::vector<Case> cases = {
        {"wrong key from -d", {"acme/shop", "--php", scratch / "bin/php-blog"}, [] {}, 1, {"", "", "", mismatch}},
        {"no php on the path",
         {},
         [this] { SetPath(scratch / "empty"); },
         0,
         {"", "",
          "[WARN] project: not checked: name one of your 2 projects to check it and its API key: morvalen doctor "
          "<project>",
          "[WARN] php: not found"}},
        {"unknown project",
         {"acme/nope"},
         [] {},
         1,
         {"", "",
          "[FAIL] project: acme/nope is not among your 2 project(s) (acme/blog, acme/shop); if it is new, re-import: "
          "morvalen import",
          "[OK] php: " + PhpLine() + "API key from the ini setting"}},
        {"group-readable settings",
         {"acme/shop"},
         [this] { fs::permissions(SettingsFile(), fs::perms(0640)); },
         0,
         {"[WARN] settings: token from " + SettingsFile() + " (mode 0640: group or others may read it; chmod 600 " +
          SettingsFile() + ")"}},
        {"stopped service",
         {"acme/shop"},
         [this] { service->Stop(); },
         1,
         {"",
          "[FAIL] service: " + service->BaseUrl() + ", direct (loopback); trust SSL_CERT_FILE " + certificates->caFile +
              "; Post \"" + service->BaseUrl() + "/apps/api/cli-settings\": ",
          "[WARN] project: not checked without the service's list of projects", "[OK] php: "}},
        {"no settings",
         {},
         [this] { fs::remove_all(scratch / "settings"); },
         1,
         {"[FAIL] settings: no token: Cannot find settings file (" + SettingsFile() +
              "); import your settings with: morvalen import <token>",
          "[WARN] service: https://morvalen.io, direct (no proxy set); trust SSL_CERT_FILE " + certificates->caFile +
              "; not asked without a token"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetPath(scratch / "bin:/usr/bin:/bin");
        c.arrange();
        auto result = RunDoctor(c.args);
        EXPECT_EQ(result.status, c.status) << result.out;
        std::vector<std::string> lines;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 4u) << result.out;
        for (std::size_t i = 0; i < c.expectedLines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(c.expectedLines[i])) << lines[i];
        }
    }
}

TEST_F(Doctor, JsonFormatHoldsTheSameChecks) {
    service->Script("/apps/api/cli-settings", {500, R"({"error":"Maintenance"})"});
    auto result = RunDoctor({"acme/shop", "--format", "json"});
    EXPECT_EQ(result.status, 1);
    auto tool = RunProgram("/usr/bin/python3", {"python3", "-m", "json.tool"}, env, result.out);
    EXPECT_EQ(tool.status, 0) << tool.err << result.out;
    auto checks = nlohmann::json::parse(result.out);
    ASSERT_TRUE(checks.is_array());
    ASSERT_EQ(checks.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"settings", "ok"}, {"service", "fail"}, {"project", "warn"}, {"php", "ok"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(checks[i]["check"], expected[i].first);
        EXPECT_EQ(checks[i]["status"], expected[i].second);
        EXPECT_EQ(checks[i].size(), 3u);
    }
    EXPECT_TRUE(checks[1]["detail"].get<std::string>().ends_with(
        "; The settings request failed with status code 500: Maintenance"))
        << checks[1]["detail"];
}

TEST_F(Doctor, ShowsTheProxyTheClientChooses) {
    // A plain stand-in serves as the proxy to a made-up host name.
    standin::Service proxy(kToken, DefaultProjects());
    const int port = proxy.Start();
    proxy.EnableForwardProxy();
    const std::string endpoint = "http://service.test:" + std::to_string(port);
    WriteSettings(std::string(R"({"token":")") + kToken + R"(","endpoint":")" + endpoint + R"("})");
    env.push_back("HTTP_PROXY=http://user:pa55@127.0.0.1:" + std::to_string(port));

    auto proxied = RunDoctor({"acme/shop"});
    EXPECT_EQ(proxied.status, 0) << proxied.out;
    EXPECT_NE(proxied.out.find("[OK] service: " + endpoint + ", via proxy http://user:xxxxx@127.0.0.1:" +
                               std::to_string(port) + "; trust SSL_CERT_FILE"),
              std::string::npos)
        << proxied.out;
    EXPECT_EQ(proxied.out.find("pa55"), std::string::npos);

    env.push_back("NO_PROXY=service.test");
    auto exempt = RunDoctor({"acme/shop"});
    EXPECT_EQ(exempt.status, 1);
    EXPECT_NE(exempt.out.find("[FAIL] service: " + endpoint + ", direct (NO_PROXY); "), std::string::npos)
        << exempt.out;
}

}  // namespace
}  // namespace morvalen::testing
