#include "profiler/command_line_arguments_parser.hpp"

#include <gtest/gtest.h>

namespace morvalen::profiler {
namespace {

// A provider with a fixed key, standing in for the PHP probe or the environment.
class FixedKey : public SetupDataProvider {
public:
    explicit FixedKey(std::string key) : key_(std::move(key)) {}
    [[nodiscard]] std::string GetApiKey() const override { return key_; }
    [[nodiscard]] bool IsApiKeySet() const override { return !key_.empty(); }
    [[nodiscard]] bool IsExtensionLoaded() const override { return false; }

private:
    std::string key_;
};

Settings twoProjects() {
    Settings settings{"token", std::map<std::string, Application>{}, ""};
    (*settings.Applications)["acme/shop"] = {"acme", "shop", std::vector<std::string>{"shop.acme.test"},
                                             CreateAppNameSignature("acme/shop", "shop-key").value()};
    (*settings.Applications)["acme/blog"] = {"acme", "blog", std::vector<std::string>{"blog.acme.test", "news"},
                                             CreateAppNameSignature("acme/blog", "blog-key").value()};
    return settings;
}

TEST(AppNameSignature, IsHexHmacSha256) {
    // RFC 4231, test case 2.
    EXPECT_EQ(CreateAppNameSignature("what do ya want for nothing?", "Jefe").value(),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(CreateAppNameSignature("acme/shop", "").value().size(), 64u);
    EXPECT_NE(CreateAppNameSignature("acme/shop", "k").value(), CreateAppNameSignature("Acme/shop", "k").value());
}

TEST(ParseArguments, SplitsProjectExecutableAndArguments) {
    CommandLineArgumentsParser parser(twoProjects());
    auto named = parser.ParseArguments({"acme/shop", "php", "-v", "x.php"});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->appName, "acme/shop");
    EXPECT_EQ(named->executable, "php");
    EXPECT_EQ(named->cmdArgs, (std::vector<std::string>{"-v", "x.php"}));

    auto bare = parser.ParseArguments({"acme/shop", "php"});
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->cmdArgs.empty());

    auto unnamed = parser.ParseArguments({"Acme/shop", "php"});
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->appName, "");
    EXPECT_EQ(unnamed->executable, "Acme/shop");
    EXPECT_EQ(unnamed->cmdArgs, (std::vector<std::string>{"php"}));

    EXPECT_EQ(parser.ParseArguments({"acme/shop"}).error(), "Project acme/shop given, but command is missing.");
}

TEST(SplitArgumentsWithoutSettings, AProjectLooksLikeOneIsFollowedAndNamesNoFile) {
    struct Case {
        std::vector<std::string> args;
        std::string appName;
        std::string executable;
    };
    const std::vector<Case> cases = {
        {{"acme/shop", "php", "x.php"}, "acme/shop", "php"},
        {{"acme/shop"}, "", "acme/shop"},            // nothing would follow the project
        {{"shop", "php"}, "", "shop"},               // no "/"
        {{"/bin/sh", "-c", "true"}, "", "/bin/sh"},  // an existing file is the command
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ParsedArguments parsed = SplitArgumentsWithoutSettings(c.args);
        EXPECT_EQ(parsed.appName, c.appName);
        EXPECT_EQ(parsed.executable, c.executable);
        const auto rest = c.appName.empty() ? 1 : 2;
        EXPECT_EQ(parsed.cmdArgs, std::vector<std::string>(c.args.begin() + rest, c.args.end()));
    }
}

// A project created since the last import is missing from the stored list: it
// is still taken as the project when it looks like one, so an unprofiled run
// runs the command and not the project name.
TEST(SplitArgumentsForUnprofiledRun, AStaleProjectListStillFindsTheProject) {
    Settings stored;
    stored.Applications.emplace();
    (*stored.Applications)["acme/old"] = Application{};
    struct Case {
        std::vector<std::string> args;
        const Settings* settings;
        std::string appName;  // empty: the first argument is the command
    };
    const std::vector<Case> cases = {
        {{"acme/new", "php", "x.php"}, &stored, "acme/new"},
        {{"acme/old", "php"}, &stored, "acme/old"},
        {{"acme/new", "php"}, nullptr, "acme/new"},
        {{"php", "x.php"}, &stored, ""},
        {{"/bin/sh", "-c", "true"}, &stored, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto parsed = SplitArgumentsForUnprofiledRun(c.args, c.settings);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->appName, c.appName);
        EXPECT_EQ(parsed->executable, c.args.at(c.appName.empty() ? 0 : 1));
    }
    EXPECT_EQ(SplitArgumentsForUnprofiledRun({"acme/old"}, &stored).error(),
              "Project acme/old given, but command is missing.");
}

TEST(ExtractApiKey, TakesTheTextBetweenTheFirstTwoEqualsSigns) {
    using P = CommandLineArgumentsParser;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-d", "morvalen.api_key=abc", "x.php"}, "abc"},
        {{"-dmorvalen.api_key=abc"}, "abc"},
        {{"-d", "morvalen.api_key=a=b"}, "a"},
        {{"-d", "morvalen.api_key= 'quoted' "}, " 'quoted' "},
        {{"--morvalen.api_key", "-d", "morvalen.api_key=late"}, "fallback"},
        {{"x.php", "--opt=morvalen.api_key"}, "morvalen.api_key"},
        {{"x.php"}, "fallback"},
    };
    for (const auto& [args, key] : cases) {
        EXPECT_EQ(P::ExtractApiKeyFromCommandArguments(args, "fallback"), key) << ::testing::PrintToString(args);
    }
}

TEST(InferApplication, FromKeyOrHosts) {
    struct Case {
        std::string executable;
        std::vector<std::string> args;
        std::string providerKey;
        std::string project;  // empty: inference fails
    };
    const std::vector<Case> cases = {
        {"php", {"x.php"}, "shop-key", "acme/shop"},
        {"/usr/bin/php8.2", {"x.php"}, "blog-key", "acme/blog"},
        {"php", {"-d", "morvalen.api_key=blog-key", "x.php"}, "", "acme/blog"},
        {"php", {"-d", "morvalen.api_key=blog-key", "x.php"}, "shop-key", "acme/shop"},  // provider wins
        {"php", {"-d", "morvalen.api_key=unknown"}, "", ""},
        {"bash", {"-d", "morvalen.api_key=blog-key"}, "", ""},  // not PHP: never read
        {"curl", {"https://www.shop.acme.test/cart"}, "", "acme/shop"},
        {"curl", {"-H", "Host: news", "http://127.0.0.1/"}, "", "acme/blog"},
        {"curl", {"https://www.shop.acme.test/"}, "wrong-key", "acme/shop"},  // hosts after a key miss
        {"/usr/bin/curl", {"https://shop.acme.test/"}, "", ""},
        {"wget", {"https://example.test/"}, "", ""},
        {"sudo", {"php", "x.php"}, "shop-key", "acme/shop"},
    };
    CommandLineArgumentsParser parser(twoProjects());
    for (const auto& c : cases) {
        auto inferred = parser.InferApplicationNameFromCommand(c.executable, c.args, FixedKey(c.providerKey));
        SCOPED_TRACE(c.executable + " " + ::testing::PrintToString(c.args));
        if (c.project.empty()) {
            ASSERT_FALSE(inferred);
            EXPECT_EQ(inferred.error(), "failed to infer application from the given arguments");
        } else {
            ASSERT_TRUE(inferred) << inferred.error();
            EXPECT_EQ(*inferred, c.project);
        }
    }
}

TEST(InferApplication, SingleProjectEmptyHostAndNoProjects) {
    Settings one{"t", std::map<std::string, Application>{{"solo/app", {}}}, ""};
    EXPECT_EQ(CommandLineArgumentsParser(one).InferApplicationNameFromCommand("ls", {}, FixedKey("")).value(),
              "solo/app");

    EXPECT_FALSE(CommandLineArgumentsParser(Settings{}).InferApplicationNameFromCommand("php", {}, FixedKey("k")));

    Settings catchAll = twoProjects();
    (*catchAll.Applications)["zz/any"] = {"zz", "any", std::vector<std::string>{""}, ""};
    EXPECT_EQ(CommandLineArgumentsParser(catchAll).InferApplicationNameFromCommand("http", {"x"}, FixedKey("")).value(),
              "zz/any");

    Settings upper = twoProjects();
    auto& shop = (*upper.Applications)["acme/shop"];
    for (auto& c : shop.Signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(CommandLineArgumentsParser(upper).InferApplicationNameFromCommand("php", {}, FixedKey("shop-key")));
}

}  // namespace
}  // namespace morvalen::profiler
