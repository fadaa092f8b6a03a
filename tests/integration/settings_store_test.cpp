// The settings directory and settings.json, with the refresh going to the
// stand-in service (the run history: tests/unit/run_history_test.cpp).
#include "profiler/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "profiler/run_history.hpp"
#include "support/service_fixture.hpp"
#include "utils/json.hpp"

namespace morvalen::profiler {
namespace {

namespace fs = std::filesystem;
using testing::kToken;
using testing::ReadFile;
using testing::WriteFile;

class Store : public testing::ServiceFixture {
protected:
    SettingsStore StoreWith(std::vector<std::string> entries) {
        storeEnv = utils::Environment(std::move(entries));
        return SettingsStore(storeEnv, backend);
    }
    SettingsStore DefaultStore() { return StoreWith({"MORVALEN_SETTINGS_DIR=" + scratch / "settings"}); }

    utils::Environment storeEnv;
    utils::Environment clientEnv;
    utils::HttpClient http{clientEnv, "morvalen/test"};
    BackendClient backend{http};
};

TEST_F(Store, SettingsDirectoryComesFromTheEnvironmentOrTheHome) {
    EXPECT_EQ(StoreWith({"MORVALEN_SETTINGS_DIR=relative/dir"}).SettingsDir().value(), "relative/dir");
    auto fromHome = StoreWith({"MORVALEN_SETTINGS_DIR=", "HOME=/nowhere"}).SettingsDir();
    ASSERT_TRUE(fromHome);
    EXPECT_TRUE(fromHome->ends_with("/.morvalen")) << *fromHome;
}

TEST_F(Store, LoadingFailsStepByStep) {
    auto store = DefaultStore();
    EXPECT_FALSE(store.HasSettings());
    EXPECT_EQ(store.FetchSettings().error.value_or(""), "Cannot find settings file");

    fs::create_directories(scratch / "settings");
    EXPECT_TRUE(store.HasSettings());
    EXPECT_EQ(store.FetchSettings().error.value_or(""), "unexpected end of JSON input");

    WriteSettings(R"({"token":"","apps":null,"endpoint":")" + service->BaseUrl() + "\"}");
    EXPECT_EQ(store.FetchSettings().error.value_or(""), "No valid token found in settings, please re-import settings");
    EXPECT_TRUE(service->Requests().empty());

    WriteSettings(R"({"token":"stale","endpoint":")" + service->BaseUrl() + "\"}");
    auto refused = store.FetchSettings();
    EXPECT_EQ(refused.error.value_or(""), "The settings request failed with status code 401: Invalid CLI token");
    EXPECT_EQ(refused.value.Token, "stale");

    WriteSettings(R"({"token":")" + std::string(kToken) + R"(","apps":{"old/one":{}},"endpoint":")" +
                  service->BaseUrl() + "\"}");
    auto loaded = store.FetchSettings();
    ASSERT_FALSE(loaded.error) << *loaded.error;
    EXPECT_EQ(loaded.value.ProjectNames(), (std::vector<std::string>{"acme/blog", "acme/shop"}));  // the service's list
}

TEST_F(Store, ATokenWithAControlCharacterIsNeverSent) {
    auto store = DefaultStore();
    for (const std::string& token :
         std::vector<std::string>{"tok\r\nX-Injected: yes", "tok\nen", std::string("t\0k", 3), "t\x1bk", "t\x7fk"}) {
        WriteSettings(utils::json::Write(utils::json::EncodeValue(Settings{token, std::nullopt, service->BaseUrl()})));
        EXPECT_EQ(store.FetchSettings().error.value_or(""),
                  "Invalid token found in settings: the token holds a control character, please re-import settings");
    }
    EXPECT_TRUE(service->Requests().empty());
}

TEST_F(Store, AFileWhereTheDirectoryShouldBeCountsAsSettings) {
    WriteFile(scratch / "settings", "not a directory");
    auto store = DefaultStore();
    EXPECT_TRUE(store.HasSettings());
    EXPECT_EQ(store.FetchSettings().error.value_or(""), "unexpected end of JSON input");
    auto saved = store.Save(Settings{"t", std::nullopt, ""});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "open " + scratch / "settings/settings.json" + ": not a directory");
}

TEST_F(Store, WithoutStoredEndpointTheDefaultEndpointIsAsked) {
    WriteSettings(R"({"token":"t"})");
    // A dead proxy makes the attempt fail at once instead of reaching out.
    storeEnv = utils::Environment({"MORVALEN_SETTINGS_DIR=" + scratch / "settings", "HTTPS_PROXY=http://127.0.0.1:1"});
    utils::HttpClient proxiedHttp(storeEnv, "morvalen/test");
    BackendClient proxiedBackend(proxiedHttp);
    auto loaded = SettingsStore(storeEnv, proxiedBackend).FetchSettings();
    ASSERT_TRUE(loaded.error);
    EXPECT_TRUE(loaded.error->starts_with("Post \"https://morvalen.io/apps/api/cli-settings\": ")) << *loaded.error;
    EXPECT_EQ(loaded.value.EndpointBase, "https://morvalen.io");
}

TEST_F(Store, TokenFromTheEnvironmentNeedsNoSettingsFile) {
    const std::string dir = scratch / "settings";
    auto store = StoreWith({"MORVALEN_SETTINGS_DIR=" + dir, "MORVALEN_TOKEN=" + std::string(kToken),
                            "MORVALEN_ENDPOINT=" + service->BaseUrl()});
    EXPECT_EQ(store.TokenSource(), "MORVALEN_TOKEN");
    auto loaded = store.FetchSettings();
    ASSERT_FALSE(loaded.error) << *loaded.error;
    EXPECT_EQ(loaded.value.ProjectNames(), (std::vector<std::string>{"acme/blog", "acme/shop"}));
    EXPECT_EQ(loaded.value.EndpointBase, service->BaseUrl());
    EXPECT_EQ(service->Requests().at(0).Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_FALSE(fs::exists(dir));

    // The run history is still kept, in a private directory made for it.
    ASSERT_TRUE(RunHistoryFile(store).Reset({}));
    EXPECT_EQ(ReadFile(HistoryFile()), "{}");
    EXPECT_EQ(testing::FileMode(dir), 0700u);
    EXPECT_FALSE(fs::exists(SettingsFile()));
}

TEST_F(Store, EndpointComesFromTheVariableThenTheSettingsFileThenTheDefault) {
    const std::string dir = "MORVALEN_SETTINGS_DIR=" + scratch / "settings";
    const std::string token = "MORVALEN_TOKEN=" + std::string(kToken);
    const std::string stored = R"({"token":"stale","endpoint":")" + service->BaseUrl() + "\"}";
    WriteSettings(stored);

    // The stored endpoint, with the token of the variable; the file stays as it was.
    auto fromFile = StoreWith({dir, token}).FetchSettings();
    ASSERT_FALSE(fromFile.error) << *fromFile.error;
    EXPECT_EQ(service->Requests().at(0).Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(ReadFile(SettingsFile()), stored);

    auto fromVariable = StoreWith({dir, token, "MORVALEN_ENDPOINT=http://127.0.0.1:1"}).FetchSettings();
    ASSERT_TRUE(fromVariable.error);
    EXPECT_TRUE(fromVariable.error->starts_with("Post \"http://127.0.0.1:1/apps/api/cli-settings\": "))
        << *fromVariable.error;

    // Neither: the default endpoint, through a dead proxy so that nothing reaches out.
    fs::remove(SettingsFile());
    storeEnv = utils::Environment({dir, token, "HTTPS_PROXY=http://127.0.0.1:1"});
    utils::HttpClient proxiedHttp(storeEnv, "morvalen/test");
    BackendClient proxiedBackend(proxiedHttp);
    auto fromDefault = SettingsStore(storeEnv, proxiedBackend).FetchSettings();
    ASSERT_TRUE(fromDefault.error);
    EXPECT_TRUE(fromDefault.error->starts_with("Post \"https://morvalen.io/apps/api/cli-settings\": "))
        << *fromDefault.error;
    EXPECT_EQ(service->Requests().size(), 1u);
}

TEST_F(Store, OnlyANonEmptyTokenVariableCounts) {
    const std::string dir = "MORVALEN_SETTINGS_DIR=" + scratch / "settings";
    for (const auto& entries : std::vector<std::vector<std::string>>{
             {dir, "MORVALEN_TOKEN="}, {dir, "MORVALEN_ENDPOINT=" + service->BaseUrl()}}) {
        auto store = StoreWith(entries);
        EXPECT_EQ(store.TokenSource(), SettingsFile());
        EXPECT_EQ(store.FetchSettings().error.value_or(""), "Cannot find settings file");
    }
    for (const std::string bad : {"a\nb", "a\rb", "tab\t", "del\x7f"}) {
        auto refused = StoreWith({dir, "MORVALEN_TOKEN=" + bad, "MORVALEN_ENDPOINT=" + service->BaseUrl()});
        EXPECT_EQ(refused.FetchSettings().error.value_or(""), "MORVALEN_TOKEN holds a control character");
    }
    EXPECT_TRUE(service->Requests().empty());
}

TEST_F(Store, ChildrenNeverSeeTheTokenOrEndpointVariables) {
    const utils::Environment tool(
        {"PATH=/bin", "MORVALEN_TOKEN=secret", "MORVALEN_ENDPOINT=https://e.test", "MORVALEN_APIKEY=key"});
    EXPECT_EQ(ChildEnvironment(tool).Entries(), (std::vector<std::string>{"PATH=/bin", "MORVALEN_APIKEY=key"}));
}

TEST_F(Store, SaveCreatesAPrivateDirectoryAndFile) {
    auto store = DefaultStore();
    ASSERT_TRUE(store.Save(Settings{"t", std::nullopt, "https://e.test"}));
    EXPECT_EQ(ReadFile(SettingsFile()), R"({"token":"t","apps":null,"endpoint":"https://e.test"})");
    EXPECT_EQ(testing::FileMode(scratch / "settings"), 0700u);
    EXPECT_EQ(testing::FileMode(SettingsFile()), 0600u);
    // It holds the token: an existing file made readable to others becomes private again.
    fs::permissions(SettingsFile(), fs::perms(0644));
    ASSERT_TRUE(store.Save(Settings{"t", std::nullopt, "https://e.test"}));
    EXPECT_EQ(testing::FileMode(SettingsFile()), 0600u);

    // A missing directory is made with its missing parents, each private.
    auto nested = StoreWith({"MORVALEN_SETTINGS_DIR=" + scratch / "missing/parent"});
    ASSERT_TRUE(nested.Save(Settings{}));
    EXPECT_EQ(testing::FileMode(scratch / "missing"), 0700u);
    EXPECT_EQ(testing::FileMode(scratch / "missing/parent"), 0700u);
    // One that cannot be made says why.
    auto blocked = StoreWith({"MORVALEN_SETTINGS_DIR=" + scratch / "settings/settings.json/sub"});
    EXPECT_EQ(blocked.CreateDirectory().error(),
              "mkdir " + scratch / "settings/settings.json/sub" + ": not a directory");
}

// A FIFO in place of settings.json says what it is instead of failing as empty JSON.
TEST_F(Store, ASettingsFileThatIsNoRegularFileSaysSo) {
    fs::create_directories(scratch / "settings");
    ASSERT_EQ(mkfifo(SettingsFile().c_str(), 0600), 0);
    EXPECT_EQ(DefaultStore().ReadStoredSettings().error.value_or(""),
              "open " + SettingsFile() + ": not a regular file");
}

}  // namespace
}  // namespace morvalen::profiler
