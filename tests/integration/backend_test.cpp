// The service client against the stand-in service on loopback, where the
// transport is real: connection reuse, limits, transport errors, redirects,
// TLS and proxies. The calls' status rules run on the fake transport
// (service_calls_test.cpp).
#include "profiler/backend.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "support/service_fixture.hpp"
#include "utils/http_trace.hpp"
#include "version.hpp"

namespace morvalen::profiler {
namespace {

using standin::ScriptedAnswer;
using std::chrono::milliseconds;
using testing::kToken;

// Set-up limits short enough to wait out, and answers slower than them.
constexpr net::TransportLimits kShortSetupLimits{.connect = milliseconds(5000), .handshake = milliseconds(1000)};
constexpr int kSlowerThanSetupMs = 2000;

// A stand-in over TLS with its own authority, and a client that trusts it.
struct SecureService {
    explicit SecureService(const testing::ScratchDir& scratch) : certificates(scratch.Path().string()) {
        service.Start(0, certificates.certFile, certificates.keyFile);
        trustingHttp.SetTransportLimits(kShortSetupLimits);
    }
    testing::TestCertificates certificates;
    standin::Service service{kToken, testing::DefaultProjects()};
    utils::Environment withCa{{"SSL_CERT_FILE=" + certificates.caFile}};
    utils::HttpClient trustingHttp{withCa, "morvalen/test"};
    BackendClient trusting{trustingHttp};
};

class Backend : public testing::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        http.SetTransportLimits(kShortSetupLimits);
        client = std::make_unique<BackendClient>(http);
        settings = client->FetchSettings(kToken, service->BaseUrl()).value;
    }

    utils::Environment clientEnv;
    utils::HttpClient http{clientEnv, std::string("morvalen/") + kVersion};
    std::unique_ptr<BackendClient> client;
    Settings settings;
};

TEST_F(Backend, FetchSettingsFollowsTheRequestConventions) {
    auto fetched = client->FetchSettings(kToken, service->BaseUrl());
    ASSERT_FALSE(fetched.error) << *fetched.error;
    EXPECT_EQ(fetched.value.Token, kToken);
    EXPECT_EQ(fetched.value.EndpointBase, service->BaseUrl());
    ASSERT_TRUE(fetched.value.Applications);
    EXPECT_EQ(fetched.value.ProjectNames(), (std::vector<std::string>{"acme/blog", "acme/shop"}));

    auto request = service->RequestsTo("/apps/api/cli-settings").back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(request.Header("Content-Type"), "");
    EXPECT_EQ(request.Header("User-Agent"), std::string("morvalen/") + kVersion);
    EXPECT_EQ(request.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(request.body, "");
    // Both requests of this test travelled over one kept-alive connection.
    EXPECT_EQ(service->Connections(), 1);
}

TEST_F(Backend, ASlowAnswerIsWaitedFor) {
    // Longer than the TLS handshake limit: only connection set-up is bounded.
    service->Script("/apps/api/cli-settings", {200, R"({"apps":{}})", "application/json", kSlowerThanSetupMs});
    auto fetched = client->FetchSettings(kToken, service->BaseUrl());
    EXPECT_FALSE(fetched.error) << fetched.error.value_or("");
}

TEST_F(Backend, ASlowAnswerOnAReusedTlsConnectionIsWaitedFor) {
    SecureService tls(scratch);
    standin::Service& secure = tls.service;
    BackendClient& trusting = tls.trusting;
    ASSERT_FALSE(trusting.FetchSettings(kToken, secure.BaseUrl()).error);
    secure.Script("/apps/api/cli-settings", {200, R"({"apps":{}})", "application/json", kSlowerThanSetupMs});
    auto fetched = trusting.FetchSettings(kToken, secure.BaseUrl());
    EXPECT_FALSE(fetched.error) << fetched.error.value_or("");
    EXPECT_EQ(secure.Connections(), 1);
}

TEST_F(Backend, TransportErrorsNameMethodAddressAndReason) {
    auto noScheme = client->FetchSettings(kToken, "service.test");
    EXPECT_EQ(noScheme.error.value_or(""),
              "Post \"service.test/apps/api/cli-settings\": unsupported protocol scheme \"\"");
    EXPECT_EQ(noScheme.value.Token, kToken);

    auto refused = client->FetchSettings(kToken, "http://127.0.0.1:1");
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->starts_with("Post \"http://127.0.0.1:1/apps/api/cli-settings\": ")) << *refused.error;
}

TEST_F(Backend, AHandshakeThatNeverCompletesFailsAfterTheTlsLimit) {
    // The kernel completes TCP connections for a listening socket even though
    // nobody accepts them: TCP is up, the TLS handshake never gets an answer.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string base = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // libcurl's own limit, later, would read "Connection timed out ...".
    auto fetched = client->FetchSettings(kToken, base);
    close(listener);
    EXPECT_EQ(fetched.error.value_or(""),
              "Post \"" + base + "/apps/api/cli-settings\": net/http: TLS handshake timeout");
}

TEST_F(Backend, AnswerBodiesAreBounded) {
    // A small gzip answer that decodes to 64 MiB, and a plain 40 MiB answer.
    auto compressed =
        testing::RunProgram("/bin/sh", {"sh", "-c", "head -c 67108864 /dev/zero | gzip -c"}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(compressed.status, 0);
    ASSERT_LT(compressed.out.size(), 1u << 20);
    const std::vector<ScriptedAnswer> answers = {
        {200, compressed.out, "application/json", 0, "", {{"Content-Encoding", "gzip"}}},
        {200, std::string(40u << 20, ' ')},
    };
    for (const auto& answer : answers) {
        service->Script("/apps/api/cli-settings", answer);
        EXPECT_EQ(client->FetchSettings(kToken, service->BaseUrl()).error.value_or(""),
                  "Post \"" + service->BaseUrl() + "/apps/api/cli-settings\": answer body larger than 32 MiB");
    }
    // Just below the limit is read whole.
    service->Script("/apps/api/cli-settings", {200, R"({"apps":{}})" + std::string((32u << 20) - 11, ' ')});
    EXPECT_FALSE(client->FetchSettings(kToken, service->BaseUrl()).error);
}

TEST_F(Backend, SecretsStayOffTheWireAndTheScreen) {
    // A header-splitting token is refused before anything is sent.
    const auto before = service->Requests().size();
    auto split = client->FetchSettings("tok\r\nX-Injected: yes", service->BaseUrl());
    EXPECT_EQ(split.error.value_or(""), "Post \"" + service->BaseUrl() +
                                            "/apps/api/cli-settings\": net/http: invalid header field for "
                                            "\"Authorization\"");
    EXPECT_EQ(service->Requests().size(), before);

    // The endpoint's password is used, never shown.
    const std::string port = service->BaseUrl().substr(service->BaseUrl().rfind(':') + 1);
    auto refused = client->FetchSettings(kToken, "http://admin:hunter2@127.0.0.1:1");
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->starts_with("Post \"http://admin:xxxxx@127.0.0.1:1/apps/api/cli-settings\": "))
        << *refused.error;
    EXPECT_EQ(refused.error->find("hunter2"), std::string::npos);
    ASSERT_FALSE(client->FetchSettings(kToken, "http://admin:hunter2@127.0.0.1:" + port).error);
    EXPECT_EQ(service->Requests().back().Header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(Backend, RedirectsAreFollowedWithTheRightMethodAndCredentials) {
    const std::string base = service->BaseUrl();
    service->Script("/apps/api/cli-settings", {302, "", "text/plain", 0, "/moved"});
    service->Script("/moved", {200, R"({"apps":{}})"});
    auto moved = client->FetchSettings(kToken, base);
    ASSERT_FALSE(moved.error) << *moved.error;
    auto followed = service->Requests().back();
    EXPECT_EQ(followed.method, "GET");
    EXPECT_EQ(followed.Header("Authorization"), std::string("Bearer ") + kToken);

    // 307 repeats the request with its body.
    const Application& shop = settings.Applications->at("acme/shop");
    service->Script("/apps/api/acme/shop/cli-traces", {307, "", "text/plain", 0, "/again"});
    service->Script("/again", {200, R"({"traces":[]})"});
    ASSERT_TRUE(client->Traces(settings, shop, "r"));
    auto repeated = service->Requests().back();
    EXPECT_EQ(repeated.method, "POST");
    EXPECT_EQ(repeated.body, "{\"ref\":\"r\"}\n");

    // Another host name (localhost instead of 127.0.0.1) never sees the token,
    // not even when the chain comes back.
    const std::string port = base.substr(base.rfind(':') + 1);
    service->Script("/apps/api/cli-settings", {308, "", "text/plain", 0, "http://localhost:" + port + "/elsewhere"});
    service->Script("/elsewhere", {308, "", "text/plain", 0, base + "/back"});
    service->Script("/back", {200, "{}"});
    ASSERT_FALSE(client->FetchSettings(kToken, base).error);
    auto requests = service->Requests();
    EXPECT_EQ(requests[requests.size() - 2].Header("Authorization"), "");
    EXPECT_EQ(requests.back().target, "/back");
    EXPECT_EQ(requests.back().Header("Authorization"), "");
}

TEST_F(Backend, NoTokenInClearTextOnceTheChainStartedOnHttps) {
    SecureService tls(scratch);
    standin::Service& secure = tls.service;
    BackendClient& trusting = tls.trusting;
    // Same host, plain http on another port, then back to https.
    const std::string securePort = secure.BaseUrl().substr(secure.BaseUrl().rfind(':') + 1);
    secure.Script("/apps/api/cli-settings", {307, "", "text/plain", 0, service->BaseUrl() + "/plain"});
    service->Script("/plain", {302, "", "text/plain", 0, "https://127.0.0.1:" + securePort + "/secure-again"});
    secure.Script("/secure-again", {200, R"({"apps":{}})"});
    std::ostringstream traced;
    utils::HttpTrace trace(traced);
    tls.trustingHttp.SetTrace(&trace);
    auto fetched = trusting.FetchSettings(kToken, secure.BaseUrl());
    tls.trustingHttp.SetTrace(nullptr);
    ASSERT_FALSE(fetched.error) << *fetched.error;
    // The trace names the downgrade, not a change of host.
    EXPECT_NE(traced.str().find("/plain (Authorization not sent over plain http)\n"), std::string::npos)
        << traced.str();
    EXPECT_EQ(traced.str().find("another host"), std::string::npos) << traced.str();
    ASSERT_EQ(service->RequestsTo("/plain").size(), 1u);
    EXPECT_EQ(service->RequestsTo("/plain")[0].Header("Authorization"), "");
    EXPECT_EQ(secure.RequestsTo("/secure-again").at(0).Header("Authorization"), "");
    EXPECT_EQ(secure.RequestsTo("/apps/api/cli-settings").at(0).Header("Authorization"),
              std::string("Bearer ") + kToken);

    // An empty Location header ends the chain with the redirect answer itself.
    service->Script("/apps/api/cli-settings",
                    {302, R"({"error":"moved"})", "application/json", 0, "", {{"Location", ""}}});
    EXPECT_EQ(client->FetchSettings(kToken, service->BaseUrl()).error.value_or(""),
              "The settings request failed with status code 302: moved");
}

TEST_F(Backend, TheTenthRedirectFails) {
    service->Script("/apps/api/cli-settings", {302, "", "text/plain", 0, "/loop"});
    service->Script("/loop", {302, "", "text/plain", 0, "/loop"});
    auto looped = client->FetchSettings(kToken, service->BaseUrl());
    EXPECT_EQ(looped.error.value_or(""), "Get \"" + service->BaseUrl() + "/loop\": stopped after 10 redirects");
    EXPECT_EQ(service->RequestsTo("/loop").size(), 9u);
}

TEST_F(Backend, TlsIsVerifiedAgainstTheConfiguredRoots) {
    SecureService tls(scratch);
    standin::Service& secure = tls.service;

    auto untrusted = client->FetchSettings(kToken, secure.BaseUrl());
    ASSERT_TRUE(untrusted.error);
    EXPECT_TRUE(untrusted.error->starts_with("Post \"" + secure.BaseUrl() + "/apps/api/cli-settings\": "))
        << *untrusted.error;

    auto trusted = tls.trusting.FetchSettings(kToken, secure.BaseUrl());
    EXPECT_FALSE(trusted.error) << trusted.error.value_or("");
    EXPECT_EQ(trusted.value.ProjectNames().size(), 2u);
}

TEST_F(Backend, ProxiesAreUsedUnlessExempted) {
    standin::Service proxy("unused", {});
    proxy.EnableForwardProxy();
    proxy.Start();
    const std::string base = service->BaseUrl();
    const std::string viaName = "http://service.test:" + base.substr(base.rfind(':') + 1);

    utils::Environment proxied({"HTTP_PROXY=" + proxy.BaseUrl().substr(7)});
    utils::HttpClient proxiedHttp(proxied, "morvalen/test");
    auto fetched = BackendClient(proxiedHttp).FetchSettings(kToken, viaName);
    EXPECT_FALSE(fetched.error) << fetched.error.value_or("");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].target, viaName + "/apps/api/cli-settings");

    // Loopback addresses and NO_PROXY hosts go direct.
    (void)BackendClient(proxiedHttp).FetchSettings(kToken, base);
    utils::Environment exempted({"HTTP_PROXY=" + proxy.BaseUrl(), "NO_PROXY=example.org,.test"});
    utils::HttpClient exemptedHttp(exempted, "morvalen/test");
    auto direct = BackendClient(exemptedHttp).FetchSettings(kToken, viaName);
    EXPECT_TRUE(direct.error);  // service.test does not resolve without the proxy
    EXPECT_EQ(proxy.Requests().size(), 1u);
}

}  // namespace
}  // namespace morvalen::profiler
