// Secrets never reach diagnostic output: masking of known values, of JSON
// members named like credentials, of URL passwords, and the API trace built on them.
#include "utils/redaction.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "utils/http_trace.hpp"

namespace morvalen::utils {
namespace {

TEST(Redaction, KnownSecretsEverywhereTheyOccur) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string masked;
    };
    const std::vector<Case> cases = {
        {"https://x.test/a?t=tok123&u=tok123", {"tok123"}, "https://x.test/a?t=****&u=****"},
        {"Bearer tok123", {"tok123", ""}, "Bearer ****"},
        // URL-escaped forms count as well.
        {"/p/a%2Fb%3F?q=a%2Fb%3F", {"a/b?"}, "/p/****?q=****"},
        // A secret inside a longer one leaves nothing of the longer one.
        {"abc-123 and 123", {"123", "abc-123"}, "**** and ****"},
        {"nothing here", {}, "nothing here"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.text, c.secrets), c.masked) << c.text;
}

TEST(Redaction, JsonMembersNamedLikeCredentials) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"token":"t1","name":"n"})", R"({"token":"****","name":"n"})"},
        {R"({"apiKey": "k", "Secret" : 42, "PASSWORD":null})",
         R"({"apiKey": "****", "Secret" : "****", "PASSWORD":"****"})"},
        // Whole values, however nested; escapes in names are read.
        {R"([{"a":{"client_secret":{"x":[1,"}"]}},"b":"\"key\""}])",
         R"([{"a":{"client_secret":"****"},"b":"\"key\""}])"},
        {R"({"\u0074oken":"t","monkey":true})", R"({"\u0074oken":"****","monkey":"****"})"},
        // Strings that are values, not names, stay.
        {R"({"note":"token: abc","list":["key",":"]})", R"({"note":"token: abc","list":["key",":"]})"},
        // Cut-off and malformed text is scanned to its end.
        {R"({"token":"abc)", R"({"token":"****")"},
        {R"({"key":)", R"({"key":)"},
        {"{\"a\":\"\\", "{\"a\":\"\\"},
    };
    for (const auto& [json, masked] : cases) EXPECT_EQ(MaskJsonSecretMembers(json), masked) << json;

    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(MaskJsonSecretMembers(deep), deep);
}

TEST(Redaction, SecretsInsideJsonStringsWhateverTheirEscapes) {
    const std::vector<std::string> secrets{"tok/123", "key"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"msg":"bad tok\/123"})", R"({"msg":"bad ****"})"},
        {R"({"msg":"bad \u0074ok/12\u0033!","n":"tok/12"})", R"({"msg":"bad ****!","n":"tok/12"})"},
        {R"(["\u006bey", "monkey", "k\\ey"])", R"(["****", "mon****", "k\\ey"])"},
        // Literals without a secret stay byte for byte, escapes included.
        {R"({"a":"\u00e9\/","b":"tok/124"})", R"({"a":"\u00e9\/","b":"tok/124"})"},
        {R"({"msg":"tok\/12)", R"({"msg":"tok\/12)"},
    };
    for (const auto& [json, masked] : cases) EXPECT_EQ(MaskSecretsInJsonStrings(json, secrets), masked) << json;
}

TEST(Redaction, HeadersThatCarryCredentials) {
    for (const std::string name : {"Cookie", "set-cookie", "X-Auth-Token", "Proxy-Authorization", "X-Api-Key",
                                   "X-Client-Secret", "X-Password", "WWW-Authenticate"}) {
        EXPECT_TRUE(IsSecretHeaderName(name)) << name;
    }
    for (const std::string name : {"Content-Type", "Location", "X-Request-Id", "Cache-Control"}) {
        EXPECT_FALSE(IsSecretHeaderName(name)) << name;
    }
}

TEST(Redaction, AMaskingStreamShowsNoSecretItKnowsAtTheTimeOfWriting) {
    std::ostringstream sink;
    std::vector<std::string> secrets{"tok-123"};
    MaskingStreambuf buffer(sink.rdbuf(), [&secrets] { return secrets; });
    std::ostream out(&buffer);
    out << "Invalid CLI token " << std::string("tok-123") << '\n' << "first: tok-456\n";
    secrets.push_back("tok-456");
    out << "then: tok-456, tok%2D456" << std::flush;
    EXPECT_EQ(sink.str(), "Invalid CLI token ****\nfirst: tok-456\nthen: ****, tok%2D456");
}

TEST(ApiTraceOutput, DebugTopics) {
    EXPECT_TRUE(DebugTopicEnabled("api", "api"));
    EXPECT_TRUE(DebugTopicEnabled("http, API ,x", "api"));
    EXPECT_FALSE(DebugTopicEnabled("apis,rapi", "api"));
    EXPECT_FALSE(DebugTopicEnabled("", "api"));
}

TEST(ApiTraceOutput, BodiesAreMaskedBeforeTheyAreCut) {
    std::ostringstream sink;
    HttpTrace trace(sink, {"extra-secret"});
    const std::string token = "tok-0123456789";
    // The token straddles the 2 KiB limit.
    const std::string body = std::string(HttpTrace::kBodyLimit - 5, 'a') + token + std::string(100, 'b');
    trace.Request({"POST", "https://h.test/x?t=" + token, {{"Authorization", "Bearer " + token}}, body}, "ua/1");
    HttpResponse response;
    response.status = 401;
    response.reason = "Unauthorized";
    response.headers = {{"X-Echo", "extra-secret"}};
    response.body = "{\"error\":\"bad \x1b[2J " + token + "\"}\n";
    response.elapsed = std::chrono::milliseconds(7);
    response.proxy = "http://u:pw@proxy:3128";
    trace.Response(response);
    trace.Failure("Post \"https://h.test/x?t=" + token + "\": timeout");

    const std::string masked = std::string(HttpTrace::kBodyLimit - 5, 'a') + "****" + std::string(100, 'b');
    EXPECT_EQ(sink.str(),
              "> POST https://h.test/x?t=****\n"
              "> Authorization: Bearer ****\n"
              "> User-Agent: ua/1\n"
              ">\n"
              "> " +
                  masked.substr(0, HttpTrace::kBodyLimit) + "\n> [" +
                  std::to_string(masked.size() - HttpTrace::kBodyLimit) +
                  " more bytes not shown]\n"
                  "< 401 Unauthorized (7 ms, new connection, via proxy http://u:xxxxx@proxy:3128)\n"
                  "< X-Echo: ****\n"
                  "<\n"
                  "< {\"error\":\"bad \\x1b[2J ****\"}\n"
                  "* error: Post \"https://h.test/x?t=****\": timeout\n");
}

TEST(ApiTraceOutput, CredentialHeadersAndPrefixedJsonBodies) {
    std::ostringstream sink;
    HttpTrace trace(sink);
    const std::string token = "tok-0123456789";
    trace.Request({"POST", "https://h.test/x", {{"Authorization", "Bearer " + token}, {"Cookie", "sid=1"}}, ""}, "ua");
    HttpResponse response;
    response.status = 200;
    response.headers = {{"Set-Cookie", "sid=2; HttpOnly"}, {"X-Auth-Hint", "abc"}, {"Content-Type", "text/plain"}};
    response.body = "\xEF\xBB\xBF{\"apiKey\":\"k1\",\"msg\":\"\\u0074ok-0123456789\"}";
    trace.Response(response);
    response.headers.clear();
    response.body = ")]}'\n{\"token\":\"t2\"}";
    trace.Response(response);
    EXPECT_EQ(sink.str(),
              "> POST https://h.test/x\n"
              "> Authorization: Bearer ****\n"
              "> Cookie: ****\n"
              "> User-Agent: ua\n"
              "< 200 (0 ms, new connection, direct)\n"
              "< Set-Cookie: ****\n"
              "< X-Auth-Hint: ****\n"
              "< Content-Type: text/plain\n"
              "<\n"
              "< \xEF\xBB\xBF{\"apiKey\":\"****\",\"msg\":\"****\"}\n"
              "< 200 (0 ms, new connection, direct)\n"
              "<\n"
              "< )]}'\n"
              "< {\"token\":\"****\"}\n");
}

}  // namespace
}  // namespace morvalen::utils
