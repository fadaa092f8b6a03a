// The in-process set-up gives a command line what a process gives it: the
// output streams masked and traced as Execute builds them, a calendar clock,
// and the network of the fake (trust store and redirects included).
#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/fake_http.hpp"
#include "support/in_process.hpp"
#include "utils/environment.hpp"

namespace morvalen {
namespace {

constexpr const char* kBase = "https://service.test";
constexpr const char* kSettings = "/apps/api/cli-settings";

class InProcess : public ::testing::Test {
protected:
    void SetUp() override { env = testing::BaseEnvironment(scratch); }
    void TearDown() override {
        for (const auto& unmet : fake.Unmet()) ADD_FAILURE() << unmet;
    }
    testing::InProcessOutcome Run(const std::vector<std::string>& args, testing::InProcessSetup setup = {}) {
        setup.env = env;
        setup.network = fake.Network();
        return testing::RunCommandLineInProcess(args, setup);
    }

    testing::ScratchDir scratch;
    std::vector<std::string> env;
    testing::FakeHttp fake;
};

TEST_F(InProcess, WhatTheServiceEchoesOfTheTokenIsMaskedOnBothStreams) {
    const std::string token = testing::kToken;
    fake.Stub("POST", kSettings, {401, R"({"error":"token )" + token + R"( revoked"})"});
    env.push_back("MORVALEN_DEBUG=api");
    auto result = Run({"import", token, "--endpoint", kBase});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out.find(token), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(token), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("token **** revoked"), std::string::npos) << result.err;
    // The API trace went to standard error, masked like the rest.
    EXPECT_NE(result.err.find(std::string(kBase) + kSettings), std::string::npos) << result.err;
}

TEST_F(InProcess, RecordedTracesAreDatedByTheGivenClock) {
    fake.Stub("POST", kSettings, {200, R"({"apps":{"acme/shop":{"organization":"acme","name":"shop"}}})"});
    fake.Stub("POST", "/apps/api/acme/shop/cli-profiling-hash", {200, R"({"session":"s","uuid":"ref-1"})"});
    fake.Stub("POST", "/apps/api/acme/shop/cli-traces", {200, R"({"traces":[{"transaction":"t","id":"i"}]})"});
    ASSERT_EQ(Run({"import", testing::kToken, "--endpoint", kBase}).status, 0);
    const auto moment = std::chrono::sys_days{std::chrono::year{2031} / 2 / 3} + std::chrono::hours(4);
    ASSERT_EQ(Run({"run", "-o", "acme/shop", "true"}, {.clock = [moment] { return moment; }}).status, 0);
    const std::string history = testing::ReadFile(scratch / "settings/run-history.json");
    EXPECT_NE(history.find(R"("recordedAt":"2031-02-03T04:00:00Z")"), std::string::npos) << history;
}

TEST_F(InProcess, RedirectsAreResolvedAndFollowedWithoutTheNetworkModule) {
    fake.Stub("POST", kSettings, {307, "", {{"Location", "../moved/cli-settings"}}});
    fake.Stub("POST", "/apps/moved/cli-settings", {200, R"({"apps":{}})"});
    auto result = Run({"import", testing::kToken, "--endpoint", kBase});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto moved = fake.RequestsTo("/apps/moved/cli-settings");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].Header("Authorization"), std::string("Bearer ") + testing::kToken);
}

TEST(FakeNetwork, NamesTheSystemTrustStoreItIsGiven) {
    testing::FakeHttp fake;
    const utils::Environment none;
    const utils::HttpClient unset(none, "morvalen/test", fake.Network());
    EXPECT_EQ(unset.Plan(kBase)->TrustSource(), "system roots");
    fake.SetSystemTrust({"/trust/bundle.crt", ""});
    const utils::HttpClient http(none, "morvalen/test", fake.Network());
    EXPECT_EQ(http.Plan(kBase)->TrustSource(), "system roots (bundle /trust/bundle.crt)");
}

TEST(FakeNetwork, ResolvesLocationsPlainly) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"https://h.test/apps/api/cli-settings", "../moved", "https://h.test/apps/moved"},
        {"https://h.test/a/b", "./c", "https://h.test/a/c"},
        {"https://h.test/a/b?q=1", "c", "https://h.test/a/c"},
        {"https://h.test", "c", "https://h.test/c"},
        {"https://h.test/a", "/x/../y", "https://h.test/y"},
        {"https://h.test/a", "//other.test/b", "https://other.test/b"},
        {"https://h.test/a", "http://other.test:81/b", "http://other.test:81/b"},
        {"https://h.test/a", "", ""},
    };
    for (const auto& [base, location, resolved] : cases)
        EXPECT_EQ(testing::ResolvePlainly(base, location), resolved) << base << " + " << location;
}

}  // namespace
}  // namespace morvalen
