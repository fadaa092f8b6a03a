// The service calls on the fake transport: what each request carries and how
// each answer is read, without a server or the network module.
#include <gtest/gtest.h>

#include "profiler/backend.hpp"
#include "profiler/event.hpp"
#include "profiler/tracepoint.hpp"
#include "support/fake_http.hpp"
#include "version.hpp"

namespace morvalen::profiler {
namespace {

using testing::FakeAnswer;

constexpr const char* kToken = "cli-token-0123456789";
constexpr const char* kEndpoint = "https://service.test";

// Gives each test a client on the fake transport and settings with one application. Whatever the
// fake still reports as unmet at the end fails the test, so a stub should be set up only for a
// request the test really makes.
class ServiceCalls : public ::testing::Test {
protected:
    void SetUp() override {
        // The applications are optional, so the empty map has to exist before an entry can go in.
        settings.Applications.emplace();
        settings.Applications->emplace("acme/shop", Application{"acme", "shop", std::nullopt, ""});
    }
    void TearDown() override {
        for (const auto& unmet : fake.Unmet()) ADD_FAILURE() << unmet;
    }

    // The order of these members matters: `http` is built from `env` and `fake`, and `client` from
    // `http`. Members are constructed from top to bottom and destroyed in reverse, so nothing
    // outlives what it was built from.
    testing::FakeHttp fake;
    utils::Environment env;
    utils::HttpClient http{env, std::string("morvalen/") + kVersion, fake.Network()};
    BackendClient client{http};
    Settings settings{kToken, std::nullopt, kEndpoint};
};

TEST_F(ServiceCalls, RequestsArePostsWithTheTokenAndJsonOnlyWhenThereIsABody) {
    fake.Stub("POST", "/apps/api/cli-settings", {200, R"({"apps":{}})"});
    fake.Stub("POST", "/apps/api/acme/shop/cli-traces", {200, R"({"traces":[]})"});
    ASSERT_FALSE(client.FetchSettings(kToken, kEndpoint).error);
    ASSERT_TRUE(client.Traces(settings, settings.Applications->at("acme/shop"), "ref-9"));

    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + kToken);
    }
    // A request without a body must not announce a content type; the fake's Header gives an empty
    // string here.
    EXPECT_EQ(requests[0].Header("Content-Type"), "");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
    // The JSON body ends with a newline, which is part of the comparison.
    EXPECT_EQ(requests[1].body, "{\"ref\":\"ref-9\"}\n");
}

TEST_F(ServiceCalls, FetchSettingsStatusRules) {
    struct Case {
        FakeAnswer answer;
        std::string error;  // empty: success
    };
    // A failed status adds the server's own text when the body has one: `error` wins over `msg`,
    // and a body that is not JSON leaves only the status code. A 200 can still fail when a field
    // has the wrong type, while an answer without `apps` is a success. The deeply nested array
    // must come back as an ordinary type error.
    const std::vector<Case> cases = {
        {{401, R"({"error":"Token revoked","msg":"ignored"})"},
         "The settings request failed with status code 401: Token revoked"},
        {{401, R"({"msg":"Please log in"})"}, "The settings request failed with status code 401: Please log in"},
        {{404, "<html>Not found</html>"}, "The settings request failed with status code 404"},
        {{200, R"({"apps":"nope"})"}, "json: cannot unmarshal string into field \"apps\" of type map"},
        {{200, R"({"token":"new"})"}, ""},
        // Hostile answers give errors, never crashes.
        {{200, std::string(1'000'000, '[') + std::string(1'000'000, ']')},
         "json: cannot unmarshal array into value of type Settings"},
    };
    for (const auto& c : cases) {
        fake.Stub("POST", "/apps/api/cli-settings", c.answer);
        auto fetched = client.FetchSettings(kToken, kEndpoint);
        // Success has no error text, so it is turned into the empty string that the table uses for
        // it.
        EXPECT_EQ(fetched.error.value_or(""), c.error) << c.answer.body.substr(0, 80);
    }
    fake.Stub(
        "POST", "/apps/api/cli-settings",
        // A name past the size limit of an answer, on purpose.
        {200, R"({"apps":{"a/b":{"name":")" + std::string(20'000'000, 'x') +  // NOLINT(bugprone-string-constructor)
                  "\"}}}"});
    auto huge = client.FetchSettings(kToken, kEndpoint);
    EXPECT_FALSE(huge.error);
    EXPECT_EQ(huge.value.Applications->at("a/b").Name.size(), 20'000'000u);

    fake.Stub("POST", "/apps/api/cli-settings", {200, R"({"token":"new"})"});
    auto fetched = client.FetchSettings(kToken, kEndpoint);
    EXPECT_EQ(fetched.value.Token, "new");
    // Applications missing from the answer stay unset instead of becoming an empty map, so a
    // caller can tell "not sent" from "none".
    EXPECT_FALSE(fetched.value.Applications.has_value());

    fake.Stub("POST", "/apps/api/cli-settings", {200, R"({"endpoint":"https://eu.service.test"})"});
    EXPECT_EQ(client.FetchSettings(kToken, kEndpoint).value.EndpointBase, "https://eu.service.test");
}

TEST_F(ServiceCalls, ProfilingHashStatusRulesAndEscaping) {
    struct Case {
        FakeAnswer answer;
        std::string error;
    };
    const std::string path = "/apps/api/acme/shop/cli-profiling-hash";
    // Status 429 is a denial, and three bodies give three endings: a message is appended, an
    // object without one leaves the blank after the full stop, and a body that is not JSON leaves
    // neither. Other failures use a fixed text, even when the body holds a session. In "not json"
    // the `n` could still begin `null`, so the error names the second character.
    const std::vector<Case> cases = {
        {{429, R"({"message":"Quota exceeded"})"}, "Profiling request was denied for 'acme/shop'. Quota exceeded"},
        {{429, "{}"}, "Profiling request was denied for 'acme/shop'. "},
        {{429, "slow down"}, "Profiling request was denied for 'acme/shop'."},
        {{500, R"({"session":"s"})"}, "Could not reach backend to generate profiling hash for 'acme/shop'."},
        {{403, ""}, "Could not reach backend to generate profiling hash for 'acme/shop'."},
        {{200, "not json"}, "invalid character 'o' at offset 2 of JSON input"},
    };
    for (const auto& c : cases) {
        fake.Stub("POST", path, c.answer);
        auto hash = client.RequestProfilingHash(settings, "acme/shop");
        ASSERT_FALSE(hash) << c.answer.body;
        EXPECT_EQ(hash.error(), c.error);
    }
    // An empty session in a 200 answer is passed on as it is and is no error at this level.
    fake.Stub("POST", path, {200, R"({"session":"","uuid":"u1"})"});
    auto empty = client.RequestProfilingHash(settings, "acme/shop");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Session, "");
    EXPECT_EQ(empty->Uuid, "u1");

    // An unknown application is refused before anything is sent, which the unchanged number of
    // requests shows.
    const auto before = fake.Requests().size();
    EXPECT_EQ(client.RequestProfilingHash(settings, "acme/none").error(), "No application 'acme/none' found.");
    EXPECT_EQ(fake.Requests().size(), before);

    // The path is built from the application's own two names, not from the key "odd". The slash
    // inside a name has to become %2F, or it would split the path into one more segment; the blank
    // becomes %20.
    settings.Applications->emplace("odd", Application{"acme corp", "shop/europe", std::nullopt, ""});
    fake.Stub("POST", "/apps/api/acme%20corp/shop%2Feurope/cli-profiling-hash", {200, R"({"uuid":"u2"})"});
    EXPECT_EQ(client.RequestProfilingHash(settings, "odd")->Uuid, "u2");
}

TEST_F(ServiceCalls, TracesToleratesErrorsAsNotReady) {
    const Application& shop = settings.Applications->at("acme/shop");
    // Three answers for one path, handed out one per call in this order.
    fake.Stub("POST", "/apps/api/acme/shop/cli-traces",
              {{500, R"({"traces":[{"id":"x"}]})"}, {200, "<html>"}, {200, R"({"traces":[{"id":"t1"}]})"}});
    // The first answer counts its trace although the status is 500, and the page that is not JSON
    // gives an empty list. Neither is an error, so a caller can simply ask again.
    for (const std::size_t expected : {1u, 0u, 1u}) {
        auto traces = client.Traces(settings, shop, "ref-9");
        ASSERT_TRUE(traces) << traces.error();
        EXPECT_EQ(traces->response.Traces.value_or(std::vector<Trace>{}).size(), expected);
    }
}

TEST_F(ServiceCalls, TracesTellFiguresThatAreNoMeasurements) {
    const Application& shop = settings.Applications->at("acme/shop");
    // Puts a good trace in front of the one under test, so a check that looked only at the first
    // trace would miss the bad figure.
    const auto trace = [](const std::string& members) {
        return R"({"traces":[{"transaction":"GET /a","wallTime":5,"id":"ok"},{"transaction":"GET /a",)" + members +
               "}]}";
    };
    // The second value names the figure that cannot be used, or is empty when the answer is fine.
    // A wall time must be present and be a number from 0 up to 1000000000: that limit passes and
    // one more does not. Layers may be missing or null, but a wrong type is reported, by the
    // layer's name if a single entry is at fault and as "layers" if the whole value is.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {trace(R"("wallTime":12,"layers":{"sql":3})"), std::nullopt},
        {trace(R"("wallTime":12)"), std::nullopt},  // no layers: each counts as 0
        {trace(R"("wallTime":1000000000,"layers":null)"), std::nullopt},
        {trace(R"("layers":{})"), "wallTime"},
        {trace(R"("wallTime":null)"), "wallTime"},
        {trace(R"("wallTime":"NaN")"), "wallTime"},
        {trace(R"("wallTime":1e308)"), "wallTime"},
        {trace(R"("wallTime":-5000)"), "wallTime"},
        {trace(R"("wallTime":1000000001)"), "wallTime"},
        {trace(R"("wallTime":18446744073709551615)"), "wallTime"},
        {trace(R"("wallTime":12,"layers":{"sql":"900"})"), "layer sql"},
        {trace(R"("wallTime":12,"layers":[900])"), "layers"},
        {R"({"traces":[{"transaction":7,"wallTime":12}]})",
         "the summary: json: cannot unmarshal number into field \"transaction\" of type string"},
    };
    // The answers are queued in the order of the cases, and the loop below has to walk them in
    // that same order to match each with its expectation.
    std::vector<FakeAnswer> answers;
    for (const auto& c : cases) answers.push_back({200, c.first});
    fake.Stub("POST", "/apps/api/acme/shop/cli-traces", answers);
    for (const auto& [body, expected] : cases) {
        auto answer = client.Traces(settings, shop, "ref-9");
        // The call itself succeeds even with a bad figure, which is reported beside the response
        // and not as an error.
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->unusableFigure, expected) << body;
    }
}

TEST_F(ServiceCalls, EventAndTracepointAnswers) {
    const Application& shop = settings.Applications->at("acme/shop");
    const std::string events = "/apps/api/acme/shop/events";
    struct Case {
        FakeAnswer answer;
        std::string error;  // empty: created
    };
    // A failed status with a JSON message reads "Server Response", one with other text "Server
    // Error". The escape character in the message comes out as the visible text \x1b, so it cannot
    // act on a terminal. A 302 is not treated as a failed status; its empty body then fails as
    // JSON, just like the plain "ok" of a 200.
    for (const auto& c : std::vector<Case>{
             {{201, R"({"id":7,"name":"acme/shop"})"}, ""},
             {{400, R"({"msg":"bad \u001b type"})"},
              "'Create Event' request failed\nServer Response [400]: bad \\x1b type"},
             {{404, "gone"}, "'Create Event' request failed\nServer Error [404]: gone"},
             {{302, ""}, "Invalid JSON returned from 'Create Event' endpoint: "},
             {{200, "ok"}, "Invalid JSON returned from 'Create Event' endpoint: ok"},
         }) {
        fake.Stub("POST", events, c.answer);
        Event event;
        event.Name = "Deployed";
        event.Type = "release";
        auto created = CreateEvent(client, settings, shop, event);
        EXPECT_EQ(created ? "" : created.error(), c.error) << c.answer.body;
    }
    // Fields the event leaves unset are still sent, as empty strings, 0 or null. Unlike the bodies
    // of the traces and tracepoint requests, this one has no newline at its end.
    EXPECT_EQ(fake.RequestsTo(events).back().body,
              R"({"name":"Deployed","description":"","type":"release","environment":"","service":"",)"
              R"("compareAfterMinutes":0,"options":null})");

    const std::string rules = "/apps/api/acme/shop/tracepoint-rule";
    // Here the status inside the body counts too: an HTTP 200 that carries 409 is an error with
    // the text of its `msg`. A failed HTTP status uses `msg` as well and falls back to the status
    // code when the body is not JSON.
    for (const auto& c : std::vector<Case>{
             {{200, R"({"status":200,"referenceId":"r1"})"}, ""},
             {{200, R"({"status":409,"msg":"exists"})"}, "exists"},
             {{503, R"({"msg":"down"})"}, "down"},
             {{502, "<html>"}, "The tracepoint request failed with status code 502"},
             {{200, "OK"}, "Invalid JSON returned from 'Create Tracepoint' endpoint: OK"},
         }) {
        fake.Stub("POST", rules, c.answer);
        AddTracepointRequest rule;
        rule.Transaction = "GET /a b";
        auto created = AddTracepoint(client, settings, shop, rule);
        EXPECT_EQ(created ? "" : created.error(), c.error) << c.answer.body;
    }
    const auto sent = fake.RequestsTo(rules).back();
    // In a query the blank becomes a plus sign, not the %20 of a path, and the two empty
    // parameters are sent all the same.
    EXPECT_EQ(sent.query, "transaction=GET+%2Fa+b&s=&env=");
    // Only the beginning and the end of the body are fixed here, so a change to the fields between
    // them would not fail this test.
    EXPECT_TRUE(sent.body.starts_with(R"({"notifyOnCompletion":false,"notifyOnFirst":false,)")) << sent.body;
    EXPECT_TRUE(sent.body.ends_with(R"("enableCallgraph":false,"callgraphDuration":0})"
                                    "\n"))
        << sent.body;
}

}  // namespace
}  // namespace morvalen::profiler
