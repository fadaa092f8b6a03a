#include "utils/url.hpp"

#include <gtest/gtest.h>

#include "utils/http_client.hpp"
#include "utils/proxy.hpp"
#include "utils/strings.hpp"

namespace morvalen::utils {
namespace {

TEST(Escaping, PathSegmentsAndQueryComponents) {
    EXPECT_EQ(PathEscape("acme corp"), "acme%20corp");
    EXPECT_EQ(PathEscape("shop/europe"), "shop%2Feurope");
    EXPECT_EQ(PathEscape("a-._~$&+:=@b;,?#%"), "a-._~$&+:=@b%3B%2C%3F%23%25");
    EXPECT_EQ(PathEscape("caf\xC3\xA9"), "caf%C3%A9");
    EXPECT_EQ(QueryEscape("search & find/x"), "search+%26+find%2Fx");
    EXPECT_EQ(QueryEscape("a-._~$+=@"), "a-._~%24%2B%3D%40");
}

TEST(HttpUrls, OnlyHttpAndHttpsWithAHost) {
    struct Case {
        std::string url;
        std::string scheme, host, port, error;
    };
    const std::vector<Case> cases = {
        {"https://Example.COM/apps", "https", "example.com", "443", ""},
        {"http://127.0.0.1:8080/x", "http", "127.0.0.1", "8080", ""},
        {"HTTP://[::1]:81", "http", "::1", "81", ""},
        {"https://user@host.test", "https", "host.test", "443", ""},
        {"example.com/apps/api/cli-settings", "", "", "", "unsupported protocol scheme \"\""},
        {"localhost:8080/apps", "", "", "", "unsupported protocol scheme \"localhost\""},
        {"ftp://example.com/", "", "", "", "unsupported protocol scheme \"ftp\""},
        {"/apps/api", "", "", "", "unsupported protocol scheme \"\""},
        {"https:///apps", "", "", "", "no Host in request URL"},
    };
    for (const auto& c : cases) {
        auto parts = ParseHttpUrl(c.url);
        if (c.error.empty()) {
            ASSERT_TRUE(parts) << c.url << ": " << parts.error();
            EXPECT_EQ(parts->scheme, c.scheme);
            EXPECT_EQ(parts->host, c.host);
            EXPECT_EQ(parts->port, c.port);
        } else {
            ASSERT_FALSE(parts) << c.url;
            EXPECT_EQ(parts.error(), c.error);
        }
    }
}

TEST(HttpUrls, PasswordsAreHiddenWhenShown) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://admin:hunter2@127.0.0.1:8080/apps", "http://admin:xxxxx@127.0.0.1:8080/apps"},
        {"https://admin:p@ss:w@host.test", "https://admin:xxxxx@host.test"},
        {"https://:secret@host.test/?q=a:b@c", "https://:xxxxx@host.test/?q=a:b@c"},
        {"https://admin@host.test/x", "https://admin@host.test/x"},
        {"https://host.test/a:b@c", "https://host.test/a:b@c"},
        {"https://morvalen.io", "https://morvalen.io"},
        {"service.test", "service.test"},
        {"http://user:pa55@proxy:3128", "http://user:xxxxx@proxy:3128"},
        {"https://u:p@h/x@y", "https://u:xxxxx@h/x@y"},
        {"https://user@h:443/", "https://user@h:443/"},
        {"proxy:3128", "proxy:3128"},
        // A password holding "/", "?" or "#" makes the address unparsable; it is hidden all the same.
        {"http://user:S3c/retPW@host.test/apps", "http://user:xxxxx@host.test/apps"},
        {"http://user:a?b#c@host.test", "http://user:xxxxx@host.test"},
        {"http://user:#pw@host.test", "http://user:xxxxx@host.test"},
        {"http:/user:pw@host.test", "http:/user:xxxxx@host.test"},
        {"user:S3c/ret@proxy:3128", "user:xxxxx@proxy:3128"},
        // A port followed by a path is an ordinary address.
        {"https://host.test:8443/o/acme/a@b", "https://host.test:8443/o/acme/a@b"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(RedactPassword(url), shown) << url;
}

TEST(HttpUrls, LocationHeaderLines) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Location: /moved\r\n", "/moved"},
        {"location:\thttps://host.test/x \r\n", "https://host.test/x"},
        {"Location: \r\n", ""},
        {"Location:\r\n", ""},
        {"Location:", ""},
        {"Locations: /x\r\n", std::nullopt},
        {"Content-Type: text/plain\r\n", std::nullopt},
        {"", std::nullopt},
    };
    auto location = [](const std::string& line) -> std::optional<std::string> {
        auto header = HeaderFromLine(line);
        if (!header || !EqualFoldAscii(header->first, "Location")) return std::nullopt;
        return header->second;
    };
    for (const auto& [line, value] : cases) EXPECT_EQ(location(line), value) << line;
}

TEST(ProxySelection, FollowsTheConventionalVariables) {
    struct Case {
        std::vector<std::string> env;
        std::string url;
        std::string proxy;  // empty: direct
    };
    const std::vector<Case> cases = {
        {{"HTTPS_PROXY=http://p:3128"}, "https://svc.test/", "http://p:3128"},
        {{"https_proxy=p:3128"}, "https://svc.test/", "http://p:3128"},
        {{"HTTPS_PROXY=http://upper", "https_proxy=http://lower"}, "https://svc.test/", "http://upper"},
        {{"HTTPS_PROXY=http://p"}, "http://svc.test/", ""},
        {{"HTTP_PROXY=http://p"}, "http://svc.test/", "http://p"},
        {{"HTTPS_PROXY=http://p"}, "https://localhost:8443/", ""},
        {{"HTTPS_PROXY=http://p"}, "https://127.0.0.5/", ""},
        {{"HTTPS_PROXY=http://p"}, "https://[::1]/", ""},
        {{"HTTPS_PROXY=http://p", "NO_PROXY=*"}, "https://svc.test/", ""},
        {{"HTTPS_PROXY=http://p", "NO_PROXY=other.test, svc.test"}, "https://svc.test/", ""},
        {{"HTTPS_PROXY=http://p", "no_proxy=test"}, "https://api.svc.test/", ""},
        {{"HTTPS_PROXY=http://p", "NO_PROXY=.svc.test"}, "https://api.svc.test/", ""},
        {{"HTTPS_PROXY=http://p", "NO_PROXY=vc.test"}, "https://svc.test/", "http://p"},
        {{"HTTPS_PROXY=http://p", "NO_PROXY=svc.test:8443"}, "https://svc.test:8443/", ""},
        {{"HTTPS_PROXY=http://p", "NO_PROXY=svc.test:8443"}, "https://svc.test/", "http://p"},
    };
    for (const auto& c : cases) {
        auto parts = ParseHttpUrl(c.url);
        ASSERT_TRUE(parts);
        EXPECT_EQ(ChooseProxy(*parts, Environment(c.env)).proxy.value_or(""), c.proxy)
            << ::testing::PrintToString(c.env) << " " << c.url;
    }
}

}  // namespace
}  // namespace morvalen::utils
