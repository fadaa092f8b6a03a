// MORVALEN_DEBUG=api as a user turns it on: every exchange with the service
// on standard error, secrets masked, and nothing else different.
#include <gtest/gtest.h>

#include <sstream>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

constexpr const char* kApiKey = "shop-api-key";

class ApiTrace : public ::testing::Test {
protected:
    void SetUp() override { certificates = std::make_unique<TestCertificates>(scratch.Path().string()); }

    // One user's session against a fresh service over HTTPS, with or without
    // the trace. Every call carries the token, the API key is in the
    // environment and the service echoes both in its answers. Outputs have
    // the service's address replaced by "<service>".
    std::vector<CliResult> Session(const std::string& name, bool traced) {
        standin::Service service(kToken, DefaultProjects());
        service.Start(0, certificates->certFile, certificates->keyFile);
        const std::string base = service.BaseUrl();
        const std::string shop =
            "{\"organization\":\"acme\",\"name\":\"shop\",\"availableHosts\":[\"shop.acme.test\"],"
            "\"signature\":\"" +
            standin::Signature("acme/shop", kApiKey) + "\",\"apiKey\":\"" + kApiKey + "\"}";
        service.Script("/apps/api/cli-settings",
                       {200, std::string("{\"token\":\"") + kToken + "\",\"apps\":{\"acme/shop\":" + shop + "}}"});
        // The rule moves to another project's address, on the same host.
        service.Script("/apps/api/acme/shop/tracepoint-rule",
                       {307, "", "text/plain", 0, "/apps/api/acme/blog/tracepoint-rule?from=" + std::string(kToken)});

        std::vector<std::string> env = BaseEnvironment(scratch);
        env[2] = "MORVALEN_SETTINGS_DIR=" + scratch / name;
        env.push_back("SSL_CERT_FILE=" + certificates->caFile);
        env.push_back(std::string("MORVALEN_APIKEY=") + kApiKey);
        if (RunMorvalen({"import", kToken, "--endpoint", base}, env).status != 0) ADD_FAILURE() << "import failed";
        if (traced) env.push_back("MORVALEN_DEBUG=api");

        const std::vector<std::vector<std::string>> commands = {
            {"list"},
            {"run", "-o", "acme/shop", "curl", "-s", "--cacert", certificates->caFile, base + "/shop/cart"},
            {"event", "create", "-d", kApiKey, "acme/shop", "release", std::string("Deployed with ") + kToken},
            {"tracepoint", "create", "acme/shop", "search"},
        };
        std::vector<CliResult> results;
        for (const auto& command : commands) results.push_back(RunMorvalen(command, env));
        service.Stop();
        results.push_back(RunMorvalen({"list"}, env));  // the service is gone
        for (auto& result : results) {
            for (std::string* text : {&result.out, &result.err}) {
                for (auto at = text->find(base); at != std::string::npos; at = text->find(base, at))
                    text->replace(at, base.size(), "<service>");
            }
        }
        return results;
    }

    ScratchDir scratch;
    std::unique_ptr<TestCertificates> certificates;
};

TEST_F(ApiTrace, ShowsEveryExchangeWithSecretsMaskedAndChangesNothingElse) {
    const auto plain = Session("plain", false);
    const auto traced = Session("traced", true);
    ASSERT_EQ(plain.size(), traced.size());
    std::string trace;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(traced[i].status, plain[i].status);
        EXPECT_EQ(traced[i].out, plain[i].out);
        for (const std::string secret : {kToken, kApiKey}) {
            EXPECT_EQ((traced[i].out + traced[i].err).find(secret), std::string::npos) << secret << traced[i].err;
        }
        trace += traced[i].err;
        if (i + 1 == plain.size()) break;  // the failure also prints its error
        EXPECT_EQ(plain[i].err, "");
        // Only trace lines: the wrapped command's output never lands among them.
        std::istringstream lines(traced[i].err);
        // NOLINTNEXTLINE(bugprone-infinite-loop): getline advances the stream and rewrites the line.
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line == ">" || line == "<" || line.starts_with("> ") || line.starts_with("< ") ||
                        line.starts_with("* "))
                << line;
        }
    }
    EXPECT_EQ(plain[0].status, 0);
    EXPECT_EQ(plain.back().status, 10);

    for (const std::string expected : {
             "> POST <service>/apps/api/cli-settings\n> Authorization: Bearer ****\n> User-Agent: morvalen/",
             "< 200 OK (",
             "{\"token\":\"****\",\"apps\":{\"acme/shop\":{",
             "\"apiKey\":\"****\"}",
             "> POST <service>/apps/api/acme/shop/cli-profiling-hash\n",
             "> POST <service>/apps/api/acme/shop/cli-traces\n",
             "> {\"ref\":\"ref-1\"}\n",
             "\"description\":\"****\"",
             "\"name\":\"Deployed with ****\"",
             "< 307 Temporary Redirect (",
             "* redirect to <service>/apps/api/acme/blog/tracepoint-rule?from=****\n",
             "* error: Post \"<service>/apps/api/cli-settings\": ",
         }) {
        EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
    }
    EXPECT_NE(trace.find(" ms, reused connection, direct)\n"), std::string::npos);
}

TEST_F(ApiTrace, TheWrappedCommandKeepsTheVariable) {
    standin::Service service(kToken, DefaultProjects());
    service.Start(0, certificates->certFile, certificates->keyFile);
    std::vector<std::string> env = BaseEnvironment(scratch);
    env.push_back("SSL_CERT_FILE=" + certificates->caFile);
    ASSERT_EQ(RunMorvalen({"import", kToken, "--endpoint", service.BaseUrl()}, env).status, 0);
    env.push_back("MORVALEN_DEBUG=api");
    auto result =
        RunMorvalen({"run", "--sampling=0", "-o", "acme/shop", "sh", "-c", "echo \"debug=$MORVALEN_DEBUG\""}, env);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "debug=api\n");
}

}  // namespace
}  // namespace morvalen::testing
