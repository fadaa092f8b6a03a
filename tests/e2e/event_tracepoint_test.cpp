// event create and tracepoint create as a user runs them: the exact request
// bodies and addresses the service receives, and every refusal.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

class Admin : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
    }
};

TEST_F(Admin, EventCreateSendsTheEventInKeyOrder) {
    auto result = Run({"event", "create", "acme/shop", "release", "Deployed <v1.7.5> & more"});
    EXPECT_EQ(result.status, 0) << result.err;
    auto request = service->RequestsTo("/apps/api/acme/shop/events").back();
    EXPECT_EQ(request.body, R"({"name":"Deployed \u003cv1.7.5\u003e \u0026 more","description":"","type":"release",)"
                            R"("environment":"production","service":"","compareAfterMinutes":90,"options":null})");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(result.out, "[OK] Event created\nGo to " + service->BaseUrl() +
                              "/o/acme/shop/issues/release?error=1&env=production&s=\n");
}

TEST_F(Admin, EventDescriptionRuleAndFlags) {
    struct Case {
        std::vector<std::string> args;
        std::string expectedBodyPart;
    };
    const std::vector<Case> cases = {
        {{"acme/shop", "marker", "T", "fourth"}, R"("description":"fourth")"},
        {{"acme/shop", "marker", "T", "fourth", "-d", "flag"}, R"("description":"flag")"},
        {{"-d", "", "acme/shop", "marker", "T", "fourth"}, R"("description":"fourth")"},
        {{"acme/shop", "-m", "-15", "custom-type", "T"},
         R"("type":"custom-type","environment":"production","service":"","compareAfterMinutes":-15)"},
        {{"--compareAfterMinutes=0", "-e", "staging env", "-s", "api", "acme/shop", "down", "T"},
         R"("environment":"staging env","service":"api","compareAfterMinutes":0)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"event", "create"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = Run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        const auto body = service->RequestsTo("/apps/api/acme/shop/events").back().body;
        EXPECT_NE(body.find(c.expectedBodyPart), std::string::npos) << body;
    }
    EXPECT_NE(Run({"event", "create", "-e", "staging env", "-s", "a&b", "acme/shop", "down", "T"})
                  .out.find("?error=6&env=staging+env&s=a%26b\n"),
              std::string::npos);
}

TEST_F(Admin, EventFailures) {
    struct Case {
        standin::ScriptedAnswer answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{404, R"({"msg":"No such project"})"},
         "'Create Event' request failed\nServer Response [404]: No such project"},
        {{422, "unprocessable", "text/plain"}, "'Create Event' request failed\nServer Error [422]: unprocessable"},
        {{400, "{}"}, "'Create Event' request failed\nServer Response [400]: "},
        {{502, "<html>Bad gateway</html>", "text/html"},
         "Invalid JSON returned from 'Create Event' endpoint: <html>Bad gateway</html>"},
        {{500, R"({"id":7,"msg":"database down"})"},
         "'Create Event' request failed\nServer Response [500]: database down"},
        {{200, "[1,2]"}, "Invalid JSON returned from 'Create Event' endpoint: [1,2]"},
    };
    for (const auto& c : cases) {
        service->Script("/apps/api/acme/shop/events", c.answer);
        auto result = Run({"event", "create", "acme/shop", "release", "T"});
        EXPECT_EQ(result.status, 1) << c.answer.body;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("Error: \n" + c.error + "\nUsage:\n")) << result.err;
    }
}

TEST_F(Admin, UnknownProjectsAndMissingSettings) {
    const auto before = service->Requests().size();
    auto event = Run({"event", "create", "acme/shopp", "release", "T"});
    EXPECT_EQ(event.status, 12);
    const std::string block =
        "Your profiling settings do not contain a project with name 'acme/shopp'.\n"
        "You currently have the following 2 project(s) configured:\n"
        "  - acme/blog\n  - acme/shop\n\n\n"
        "If you are missing a project you may need to reimport the settings.\n"
        "Visit " +
        service->BaseUrl() + "/user/cli-import-settings for more information.\n";
    EXPECT_EQ(event.out, block);
    EXPECT_TRUE(event.err.starts_with("Error: \nFailed to fetch project settings\n"));

    auto tracepoint = Run({"trace", "boost", "acme/shopp", "search"});
    EXPECT_EQ(tracepoint.status, 12);
    EXPECT_EQ(tracepoint.out, block);
    EXPECT_TRUE(tracepoint.err.starts_with("Error: \nFailed to fetch application settings\n"));
    EXPECT_EQ(service->Requests().size(), before + 2);  // only the two settings refreshes

    fs::remove_all(scratch / "settings");
    auto noEvent = Run({"event", "create", "a/b", "release", "T"});
    EXPECT_EQ(noEvent.status, 10);
    EXPECT_EQ(noEvent.out,
              "You must import profiling settings before creating events.\n"
              "Visit https://morvalen.io/user/cli-import-settings to continue.\n"
              "Follow the instructions on the webpage to import your settings.\n");
    auto noTracepoint = Run({"tracepoint", "create", "a/b", "t"});
    EXPECT_EQ(noTracepoint.status, 10);
    EXPECT_EQ(noTracepoint.out,
              "You must import profiling settings before running traces.\n"
              "Visit https://morvalen.io/user/cli-import-settings to continue\n"
              "Follow the instructions on the webpage to import your settings.\n");
}

TEST_F(Admin, ArgumentRules) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"event", "create", "a", "b"}, "Error: accepts between 3 and 4 arg(s), received 2"},
        {{"tracepoint", "create", "a"}, "Error: accepts 2 arg(s), received 1"},
        {{"trace", "boost", "-t", "0", "-m", "0", "acme/shop", "search"},
         "Error: if any flags in the group [min-response-time-ms min-memory-usage-mb] are set none of the others can "
         "be; "
         "[min-memory-usage-mb min-response-time-ms] were all set"},
        {{"tracepoint", "create", "-t", "0", "-m", "0", "acme/shop"}, "Error: accepts 2 arg(s), received 1"},
        {{"tracepoint", "create", "--http-code=x", "a", "b"},
         "Error: invalid argument \"x\" for \"--http-code\" flag: parsing \"x\": invalid syntax"},
    };
    for (const auto& [args, line] : cases) {
        auto result = Run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), line);
    }
}

TEST_F(Admin, TracepointHelpKeepsItsKnownSpelling) {
    // Scripts grep the help as it has always read, misspelling included.
    auto result = Run({"tracepoint", "create", "--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Duration in minutes the tracepoit runs for. Minimum 10 minutes, maximum depends on "
                              "license."),
              std::string::npos)
        << result.out;
}

TEST_F(Admin, TracepointDefaultsAndLinks) {
    auto result = Run({"tracepoint", "create", "acme/shop", "search"});
    EXPECT_EQ(result.status, 0) << result.err;
    auto request = service->RequestsTo("/apps/api/acme/shop/tracepoint-rule").back();
    EXPECT_EQ(request.target, "/apps/api/acme/shop/tracepoint-rule?transaction=search&s=&env=production");
    EXPECT_EQ(
        request.body,
        R"({"notifyOnCompletion":true,"notifyOnFirst":false,"notifyOnFirstSlow":false,"notifyOnFirstSlowThreshold":0,)"
        R"("filterThresholdMs":0,"filterThresholdMemoryMb":0,"annotations":[],"notificationIntegrations":{},)"
        R"("notificationPersonalEmail":true,"duration":60,"transaction":"search","env":"production","s":"",)"
        R"("enableCallgraph":false,"callgraphDuration":0})"
        "\n");
    const std::string base = service->BaseUrl();
    EXPECT_EQ(result.out,
              "New Tracepoint created!\n\n"
              "It can take a few minutes until the tracepoint configuration is synchronized to all active servers.\n"
              "You can then see traces collected for this tracepoint inside Morvalen:\n\n"
              "   Summary: " +
                  base +
                  "/o/acme/shop/traces/boosts\n"
                  "   Traces: " +
                  base + "/o/acme/shop/traces?cid=tp-1\n");
}

TEST_F(Admin, TracepointFlagsAndEncoding) {
    auto result = Run({"trace",
                       "boost",
                       "--http-url=/search",
                       "--http-code=404",
                       "--http-method",
                       "POST",
                       "--http-host",
                       "shop.test",
                       "acme/shop",
                       "search & find",
                       "--disable-notification",
                       "-d",
                       "5",
                       "-t",
                       "500",
                       "--enable-callgraph",
                       "--callgraph-duration=FULL",
                       "-e",
                       "stage",
                       "-s",
                       "api/v2"});
    EXPECT_EQ(result.status, 0) << result.err;
    auto request = service->RequestsTo("/apps/api/acme/shop/tracepoint-rule").back();
    EXPECT_EQ(request.target, "/apps/api/acme/shop/tracepoint-rule?transaction=search+%26+find&s=api%2Fv2&env=stage");
    EXPECT_EQ(
        request.body,
        R"({"notifyOnCompletion":false,"notifyOnFirst":false,"notifyOnFirstSlow":false,"notifyOnFirstSlowThreshold":0,)"
        R"("filterThresholdMs":500,"filterThresholdMemoryMb":0,"annotations":[{"name":"http.method","value":"POST"},)"
        R"({"name":"http.host","value":"shop.test"},{"name":"http.url","value":"/search"},)"
        R"({"name":"http.status","value":"404"}],"notificationIntegrations":{},"notificationPersonalEmail":false,)"
        R"("duration":5,"transaction":"search \u0026 find","env":"stage","s":"api/v2","enableCallgraph":true,)"
        R"("callgraphDuration":0})"
        "\n");
    for (const auto& [flag, code] : std::vector<std::pair<std::string, std::string>>{
             {"--callgraph-duration=short", "1"}, {"--callgraph-duration=full", "2"}, {"--http-code=-1", "0"}}) {
        ASSERT_EQ(Run({"trace", "create", "acme/shop", "t", flag}).status, 0);
        const auto body = service->RequestsTo("/apps/api/acme/shop/tracepoint-rule").back().body;
        if (flag.starts_with("--callgraph")) {
            EXPECT_NE(body.find("\"callgraphDuration\":" + code + "}"), std::string::npos) << body;
        } else {
            EXPECT_NE(body.find("\"annotations\":[]"), std::string::npos) << body;
        }
    }
}

TEST_F(Admin, TracepointFailures) {
    struct Case {
        standin::ScriptedAnswer answer;
        int status;
        std::string errorLine;  // empty: success
    };
    const std::vector<Case> cases = {
        {{200, R"({"status":400,"msg":"Transaction unknown"})"}, 1, "Error: Transaction unknown"},
        {{200, R"({"status":399,"referenceId":""})"}, 0, ""},
        {{502, "<html>Bad gateway</html>", "text/html"},
         1,
         "Error: The tracepoint request failed with status code 502"},
        {{403, R"({"msg":"Not allowed"})"}, 1, "Error: Not allowed"},
        {{404, R"({"msg":""})"}, 1, "Error: The tracepoint request failed with status code 404"},
    };
    for (const auto& c : cases) {
        service->Script("/apps/api/acme/shop/tracepoint-rule", c.answer);
        auto result = Run({"tracepoint", "create", "acme/shop", "search"});
        EXPECT_EQ(result.status, c.status) << c.answer.body;
        if (c.errorLine.empty()) {
            EXPECT_TRUE(result.out.ends_with("/traces?cid=\n")) << result.out;
        } else {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.errorLine);
        }
    }
}

TEST_F(Admin, CompletionOffersProjectsTypesAndHints) {
    auto completionEnv = WithMorvalenOnPath(env, scratch);
    EXPECT_EQ(BashComplete(completionEnv, "morvalen event create "),
              (std::vector<std::string>{"acme/blog", "acme/shop"}));
    EXPECT_EQ(BashComplete(completionEnv, "morvalen event create acme/shop "),
              (std::vector<std::string>{"release", "marker", "maintenance", "down"}));
    EXPECT_EQ(BashComplete(completionEnv, "morvalen event create acme/shop m"),
              (std::vector<std::string>{"marker", "maintenance"}));
    EXPECT_EQ(BashComplete(completionEnv, "morvalen event create acme/shop release "),
              (std::vector<std::string>{"You must provide an event title", ""}));
    EXPECT_EQ(BashComplete(completionEnv, "morvalen trace boost -e prod acme/s"),
              (std::vector<std::string>{"acme/shop"}));
    EXPECT_EQ(BashComplete(completionEnv, "morvalen tracepoint create acme/shop "),
              (std::vector<std::string>{"You must specify a transaction name", ""}));
    EXPECT_EQ(BashComplete(completionEnv, "morvalen tracepoint create acme/shop search "),
              (std::vector<std::string>{}));
}

}  // namespace
}  // namespace morvalen::testing
