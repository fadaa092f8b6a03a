// morvalen history as a user runs it: from the local run history alone,
// offline and without a token; and the JSON results of event create and
// tracepoint create for pipelines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

// Stored newest first, as runs write it; the last entry of the shop comes
// from an older file without "recordedAt".
constexpr const char* kStoredHistory =
    R"({"acme/blog":[{"transaction":"home","wallTime":50,"url":"https://p.test/b1","layers":null,"id":"b1"}],)"
    R"("acme/shop":[)"
    R"({"transaction":"GET /cart","wallTime":130,"url":"https://p.test/t5","layers":null,"id":"t5","recordedAt":"2026-12-16T10:00:00Z"},)"
    R"({"transaction":"cron","wallTime":900,"url":"https://p.test/t4","layers":null,"id":"t4","recordedAt":"2026-12-16T09:00:00Z"},)"
    R"({"transaction":"GET /cart","wallTime":100,"url":"https://p.test/t3","layers":null,"id":"t3","recordedAt":"2026-12-16T08:00:00Z"},)"
    R"({"transaction":"GET /cart","wallTime":120,"url":"https://p.test/t2","layers":null,"id":"t2","recordedAt":"2026-12-15T08:00:00Z"},)"
    R"({"transaction":"GET /cart","wallTime":110,"url":"https://p.test/t1","layers":null,"id":"t1"}]})";

class History : public ServiceFixture {
protected:
    // No settings, no token, no service: the history needs none of them.
    void SetUp() override {
        ServiceFixture::SetUp();
        service->Stop();
        std::filesystem::create_directories(std::filesystem::path(HistoryFile()).parent_path());
        WriteFile(HistoryFile(), kStoredHistory, std::filesystem::perms(0600));
    }
    void TearDown() override {
        ServiceFixture::TearDown();
        EXPECT_EQ(ReadFile(HistoryFile()), kStoredHistory);  // read, never written
        EXPECT_TRUE(service->Requests().empty());
    }
};

TEST_F(History, SummarisesEveryProjectByTransaction) {
    const auto result = Run({"history"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "acme/blog\n"
              " Transaction | Traces | Latest | Median | Trend \n"
              "-------------+--------+--------+--------+-------\n"
              " home        |      1 |  50 ms |  50 ms | ▁     \n"
              "Latest trace: https://p.test/b1\n"
              "\n"
              "acme/shop\n"
              " Transaction | Traces | Latest | Median | Trend \n"
              "-------------+--------+--------+--------+-------\n"
              " GET /cart   |      4 | 130 ms | 110 ms | ▃▆▁█  \n"
              " cron        |      1 | 900 ms | 900 ms | ▁     \n"
              "Latest trace: https://p.test/t5\n");
}

TEST_F(History, OneTransactionNewestFirstWithinTheLimit) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string errStart;
    };
    const std::vector<Case> cases = {
        {{"acme/shop", "--transaction", "GET /cart"},
         0,
         "acme/shop\n"
         "2026-12-16T10:00:00Z      130 ms  https://p.test/t5\n"
         "2026-12-16T08:00:00Z      100 ms  https://p.test/t3\n"
         "2026-12-15T08:00:00Z      120 ms  https://p.test/t2\n"
         "-                         110 ms  https://p.test/t1\n",
         ""},
        {{"acme/shop", "--transaction=GET /cart", "--limit", "2"},
         0,
         "acme/shop\n"
         "2026-12-16T10:00:00Z      130 ms  https://p.test/t5\n"
         "2026-12-16T08:00:00Z      100 ms  https://p.test/t3\n",
         ""},
        {{"acme/new"}, 0, "no traces recorded for acme/new\n", ""},
        {{"acme/shop", "--limit", "0"},
         1,
         "",
         "Error: invalid argument \"0\" for \"--limit\" flag: must be between 1 and 100\n"},
        {{"--limit=101"}, 1, "", "Error: invalid argument \"101\" for \"--limit\" flag: must be between 1 and 100\n"},
        {{"--format", "yaml"}, 1, "", "Error: invalid argument \"yaml\" for \"--format\" flag: must be text or json\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"history"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = Run(args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(result.err.starts_with(c.errStart)) << result.err;
    }
}

TEST_F(History, JsonHoldsTheTracesAsStored) {
    const auto stored = nlohmann::json::parse(kStoredHistory);
    const auto all = Run({"history", "--format", "json"});
    EXPECT_EQ(all.status, 0);
    ASSERT_TRUE(all.out.ends_with("}\n"));
    EXPECT_EQ(nlohmann::json::parse(all.out), stored);

    const auto filtered = Run({"history", "acme/shop", "--transaction", "GET /cart", "--limit", "3", "--format=json"});
    const auto shop = stored["acme/shop"];
    EXPECT_EQ(nlohmann::json::parse(filtered.out), (nlohmann::json{{"acme/shop", {shop[0], shop[2], shop[3]}}}));
    EXPECT_EQ(Run({"history", "acme/new", "--format", "json"}).out, "{\"acme/new\":[]}\n");
}

TEST_F(History, HostileNamesAreShownNotObeyed) {
    WriteFile(
        HistoryFile(),
        R"({"acme/\u001b]0;x\u0007":[{"transaction":"\u001b[2Jcart","wallTime":1,"url":"http://x/\u009b","id":"i"}]})");
    const auto result = Run({"history"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("acme/\\x1b]0;x\\x07\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" \\x1b[2Jcart "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Latest trace: http://x/\\u009b\n"), std::string::npos) << result.out;
    WriteFile(HistoryFile(), kStoredHistory);
}

TEST_F(History, CompletionOffersProjectsAndTheirTransactions) {
    const auto completionEnv = WithMorvalenOnPath(env, scratch);
    EXPECT_EQ(BashComplete(completionEnv, "morvalen history "), (std::vector<std::string>{"acme/blog", "acme/shop"}));
    EXPECT_EQ(BashComplete(completionEnv, "morvalen history acme/shop --transaction "),
              (std::vector<std::string>{"GET /cart", "cron"}));
    EXPECT_EQ(BashComplete(completionEnv, "morvalen history --format "), (std::vector<std::string>{"text", "json"}));
}

// A profiled run records when it was recorded; older entries keep their form.
class HistoryOfRuns : public ServiceFixture {};

TEST_F(HistoryOfRuns, ProfiledRunsRecordTheirTime) {
    ImportSettings();
    const std::string old = R"({"acme/shop":[{"transaction":"old","wallTime":7,"url":"u","layers":null,"id":"o"}]})";
    WriteFile(HistoryFile(), old);
    const auto run = Run({"run", "acme/shop", "curl", "-s", "-o", "/dev/null", service->BaseUrl() + "/shop/cart"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto history = nlohmann::json::parse(ReadFile(HistoryFile()))["acme/shop"];
    ASSERT_EQ(history.size(), 2u);
    const std::string recordedAt = history[0].value("recordedAt", "");
    EXPECT_EQ(recordedAt.size(), 20u) << history[0];
    EXPECT_EQ(recordedAt.substr(10, 1) + recordedAt.substr(19), "TZ");
    EXPECT_EQ(history[1], nlohmann::json::parse(old)["acme/shop"][0]);  // written again as it was

    // The next run reads the dated history and compares against it.
    const auto again = Run({"run", "acme/shop", "curl", "-s", "-o", "/dev/null", service->BaseUrl() + "/shop/cart"});
    EXPECT_NE(again.out.find("Compare against previous traces:"), std::string::npos) << again.out;
    const auto listed = Run({"history", "acme/shop"});
    EXPECT_NE(listed.out.find(" GET /shop/cart "), std::string::npos) << listed.out;
}

class PipelineResults : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
    }
};

TEST_F(PipelineResults, EventAndTracepointAsJson) {
    const auto event = Run({"event", "create", "--format", "json", "-e", "staging", "acme/shop", "release", "v2"});
    EXPECT_EQ(event.status, 0) << event.err;
    EXPECT_EQ(nlohmann::json::parse(event.out),
              (nlohmann::json{{"id", 1},
                              {"project", "acme/shop"},
                              {"type", "release"},
                              {"title", "v2"},
                              {"environment", "staging"},
                              {"service", ""},
                              {"url", service->BaseUrl() + "/o/acme/shop/issues/release?error=1&env=staging&s="}}));
    EXPECT_TRUE(event.out.ends_with("}\n"));
    EXPECT_EQ(event.out.find('\n'), event.out.size() - 1);

    const auto rule = Run({"tracepoint", "create", "acme/shop", "GET /cart", "--format=json"});
    EXPECT_EQ(rule.status, 0) << rule.err;
    const auto created = nlohmann::json::parse(rule.out);
    EXPECT_EQ(created["project"], "acme/shop");
    EXPECT_EQ(created["transaction"], "GET /cart");
    EXPECT_EQ(created["summaryUrl"], service->BaseUrl() + "/o/acme/shop/traces/boosts");
    EXPECT_TRUE(created["tracesUrl"].get<std::string>().starts_with(service->BaseUrl() + "/o/acme/shop/traces?cid="));
    EXPECT_TRUE(created["id"].is_number());

    // Failures stay as in text; the object is printed on success only.
    service->Script("/apps/api/acme/shop/events", {400, R"({"msg":"nope"})"});
    const auto refused = Run({"event", "create", "--format", "json", "acme/shop", "release", "v3"});
    const auto refusedText = Run({"event", "create", "acme/shop", "release", "v3"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, refusedText.out);
    EXPECT_EQ(refused.err, refusedText.err);
    const auto unknown = Run({"tracepoint", "create", "--format", "json", "acme/nope", "x"});
    EXPECT_EQ(unknown.status, 12);
    EXPECT_EQ(unknown.out, Run({"tracepoint", "create", "acme/nope", "x"}).out);
    const auto bad = Run({"event", "create", "--format", "xml", "acme/shop", "release", "v4"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("Error: invalid argument \"xml\" for \"--format\" flag: must be text or json\n"))
        << bad.err;
}

}  // namespace
}  // namespace morvalen::testing
