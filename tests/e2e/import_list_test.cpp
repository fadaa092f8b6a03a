// import and list as a user runs them, against the stand-in service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

class ImportList : public ServiceFixture {};

TEST_F(ImportList, ImportStoresTheServiceAnswerAndResetsTheHistory) {
    WriteSettings("{}");
    WriteFile(HistoryFile(), R"({"acme/shop":[{"id":"old"}]})");
    auto result = Run({"import", kToken, "--endpoint", service->BaseUrl()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "[OK] Imported settings for Morvalen Profiler CLI.\n"
              "You can now start profiling with 'morvalen run <args>'\n");
    EXPECT_EQ(result.err, "");
    const std::string stored = ReadFile(SettingsFile());
    EXPECT_TRUE(stored.starts_with(
        std::string(R"({"token":")") + kToken +
        R"(","apps":{"acme/blog":{"organization":"acme","name":"blog","availableHosts":["blog.acme.test","news.acme.test"],"signature":")"))
        << stored;
    EXPECT_TRUE(stored.ends_with(R"("}},"endpoint":")" + service->BaseUrl() + "\"}")) << stored;
    EXPECT_EQ(ReadFile(HistoryFile()), "{}");
    EXPECT_EQ(FileMode(SettingsFile()), 0600u);  // written over the pre-existing 0600 file
    EXPECT_EQ(service->RequestsTo("/apps/api/cli-settings").size(), 1u);
    // No temporary files are left behind; the history's lock file stays, as it must.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch / "settings")) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"run-history.json", "run-history.json.lock", "settings.json"}));
}

TEST_F(ImportList, FirstImportCreatesAPrivateDirectory) {
    ImportSettings();
    EXPECT_EQ(FileMode(scratch / "settings"), 0700u);
    EXPECT_EQ(FileMode(SettingsFile()), 0600u);
    EXPECT_EQ(FileMode(HistoryFile()), 0600u);
}

TEST_F(ImportList, ReimportUsesTheStoredTokenAndEndpointOverOneConnection) {
    ImportSettings();
    auto result = Run({"import", "--endpoint", "http://127.0.0.1:1"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "[OK] Re-imported settings for existing Morvalen Profiler CLI token.\n"
              "You can now start profiling with 'morvalen run <args>'\n");
    auto requests = service->RequestsTo("/apps/api/cli-settings");
    ASSERT_EQ(requests.size(), 3u);  // the first import, then refresh and fetch
    EXPECT_EQ(requests[1].peer, requests[2].peer);
}

TEST_F(ImportList, ImportFailures) {
    struct Case {
        std::vector<std::string> args;
        bool settingsPresent;
        int status;
        std::string out;
        std::string error;
    };
    const std::string base = service->BaseUrl();
    const std::vector<Case> cases = {
        {{"import"},
         false,
         1,
         "You have not specified a token to import your settings with.\n"
         "Visit https://morvalen.io/user/cli-import-settings for details.\n\n",
         "Missing token to import settings"},
        {{"import", "https://service.test/token"},
         false,
         1,
         "",
         "Configuring the CLI with a URL is not supported anymore in v0.4 and upwards"},
        {{"import", "wrong", "--endpoint", base},
         true,
         2,
         "",
         "Could not import settings with given token: The settings request failed with status code 401: Invalid CLI "
         "token"},
        {{"import", "", "--endpoint", base},
         true,
         2,
         "",
         "Could not import settings with given token: The settings request failed with status code 401: Invalid CLI "
         "token"},
        {{"import", kToken, "--endpoint", "service.test"},
         true,
         2,
         "",
         "Could not import settings with given token: Post \"service.test/apps/api/cli-settings\": unsupported "
         "protocol scheme \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        fs::remove_all(scratch / "settings");
        if (c.settingsPresent) {
            WriteSettings(R"({"token":"keep"})");
            WriteFile(HistoryFile(), "{\"a/b\":[]}");
        }
        const auto before = service->Requests().size();
        auto result = Run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(result.err.starts_with("Error: \n" + c.error + "\nUsage:\n  morvalen import <token> [flags]\n"))
            << result.err;
        if (c.settingsPresent) {
            EXPECT_EQ(ReadFile(SettingsFile()), R"({"token":"keep"})");
            EXPECT_EQ(ReadFile(HistoryFile()), "{\"a/b\":[]}");
        }
        if (c.status == 1) {
            EXPECT_EQ(service->Requests().size(), before);
        }
    }
}

TEST_F(ImportList, ImportWithTokenReadsTheFirstLineOfStandardInput) {
    // As in a CI job: the token comes through a pipe, never on the command line.
    auto piped =
        RunProgram("/bin/sh",
                   {"sh", "-c", "printf ' \\t%s\\r\\nignored\\n' \"$0\" | \"$1\" import --with-token --endpoint \"$2\"",
                    kToken, MorvalenBinary(), service->BaseUrl()},
                   env);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out,
              "[OK] Imported settings for Morvalen Profiler CLI.\n"
              "You can now start profiling with 'morvalen run <args>'\n");
    EXPECT_EQ(service->RequestsTo("/apps/api/cli-settings").at(0).Header("Authorization"),
              std::string("Bearer ") + kToken);
    EXPECT_TRUE(ReadFile(SettingsFile()).starts_with(std::string(R"({"token":")") + kToken + "\","));
    EXPECT_EQ(ReadFile(HistoryFile()), "{}");

    // Without a line feed the whole input is the token.
    EXPECT_EQ(Run({"import", "--with-token", "--endpoint", service->BaseUrl()}, kToken).status, 0);

    const std::string settings = ReadFile(SettingsFile());
    const auto before = service->Requests().size();
    for (const auto& [args, input, error] : std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
             {{"import", "--with-token", kToken}, kToken, "cannot use --with-token together with a token argument"},
             {{"import", "--with-token"}, " \r\n" + std::string(kToken), "no token on standard input"},
             {{"import", "--with-token"}, "", "no token on standard input"}}) {
        auto result = Run(args, input);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("Error: " + error + "\nUsage:\n")) << result.err;
    }
    EXPECT_EQ(service->Requests().size(), before);
    EXPECT_EQ(ReadFile(SettingsFile()), settings);
}

TEST_F(ImportList, ReimportWithUnreachableServiceShowsNoTokenHint) {
    WriteSettings(R"({"token":"keep","endpoint":"http://127.0.0.1:1"})");
    auto result = Run({"import"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "You have not specified a token to import your settings with.\n"
              "Visit https://morvalen.io/user/cli-import-settings for details.\n");
    EXPECT_TRUE(result.err.starts_with("Error: \nMissing token to import settings\n"));
}

TEST_F(ImportList, AFileInPlaceOfTheSettingsDirectoryFailsWithStatusThree) {
    WriteFile(scratch / "settings", "");
    auto result = Run({"import", kToken, "--endpoint", service->BaseUrl()});
    EXPECT_EQ(result.status, 3);
    EXPECT_TRUE(result.err.starts_with("Error: \nCould not write settings to disk: open " + SettingsFile() +
                                       ": not a directory\n"))
        << result.err;
}

TEST_F(ImportList, UnwritableSettingsDirectoryFailsWithStatusThree) {
    fs::create_directories(scratch / "settings");
    chmod((scratch / "settings").c_str(), 0500);
    if (access((scratch / "settings").c_str(), W_OK) == 0) GTEST_SKIP() << "running with privileges that ignore modes";
    auto result = Run({"import", kToken, "--endpoint", service->BaseUrl()});
    EXPECT_EQ(result.status, 3);
    EXPECT_TRUE(result.err.starts_with("Error: \nCould not write settings to disk: open " + SettingsFile() +
                                       ": permission denied\n"))
        << result.err;
}

TEST_F(ImportList, ListPrintsTheServicesProjects) {
    ImportSettings();
    auto result = Run({"list"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "You currently have the following 2 project(s) configured:\n"
              "  - acme/blog\n  - acme/shop\n\n\n"
              "If you are missing a project you my need to reimport the settings.\n"
              "Visit " +
                  service->BaseUrl() + "/user/cli-import-settings for more information.\n");

    service->Script("/apps/api/cli-settings", {200, "{}"});
    EXPECT_TRUE(Run({"list"}).out.starts_with("You currently have the following 0 project(s) configured:\n\n\n"));
}

TEST_F(ImportList, ListAsJsonIsDataOnly) {
    ImportSettings();
    service->Script("/apps/api/cli-settings",
                    {200, R"({"apps":{"b/x":{"organization":"b","name":"x","signature":"s"},)"
                          R"("a/<y>":{"organization":"a","name":"<y>","availableHosts":["h1","h2"]}}})"});
    auto result = Run({"list", "--format", "json"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(
        result.out,
        R"([{"project":"a/\u003cy\u003e","organization":"a","name":"\u003cy\u003e","availableHosts":["h1","h2"]},)"
        R"({"project":"b/x","organization":"b","name":"x","availableHosts":[]}])"
        "\n");
    WriteFile(scratch / "list.json", result.out);
    auto parsed = RunProgram("/usr/bin/python3", {"python3", "-m", "json.tool", scratch / "list.json"}, env);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_NE(parsed.out.find("\"project\": \"a/<y>\""), std::string::npos) << parsed.out;

    // C1 controls (U+009B starts a control sequence on some terminals) are escaped.
    service->Script(
        "/apps/api/cli-settings",
        {200, R"({"apps":{"c/\u009b2J":{"organization":"c","name":"\u009b2J","availableHosts":["\u0085"]}}})"});
    EXPECT_EQ(Run({"list", "--format", "json"}).out,
              R"([{"project":"c/\u009b2J","organization":"c","name":"\u009b2J","availableHosts":["\u0085"]}])"
              "\n");

    service->Script("/apps/api/cli-settings", {200, "{}"});
    EXPECT_EQ(Run({"list", "--format=json"}).out, "[]\n");

    // Failures: the same statuses and errors as text, nothing on standard output.
    const auto before = service->Requests().size();
    auto invalid = Run({"list", "--format", "yaml"});
    EXPECT_EQ(invalid.status, 1);
    EXPECT_TRUE(
        invalid.err.starts_with("Error: invalid argument \"yaml\" for \"--format\" flag: must be text or json\n"))
        << invalid.err;
    EXPECT_EQ(service->Requests().size(), before);
    fs::remove_all(scratch / "settings");
    auto missing = Run({"list", "--format", "json"});
    EXPECT_EQ(missing.status, 10);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("Error: \nCannot find settings file\n"));
}

TEST_F(ImportList, ListFailures) {
    auto missing = Run({"list"});
    EXPECT_EQ(missing.status, 10);
    EXPECT_EQ(missing.out,
              "You must import profiling settings before listing projects.\n"
              "Visit https://morvalen.io/user/cli-import-settings to continue\n"
              "Follow the instructions on the webpage to import your settings.\n");
    EXPECT_TRUE(missing.err.starts_with("Error: \nCannot find settings file\n"));

    WriteSettings(R"({"token":"t","endpoint":"http://127.0.0.1:1"})");
    auto unreachable = Run({"list"});
    EXPECT_EQ(unreachable.status, 10);
    EXPECT_NE(unreachable.out.find("Visit http://127.0.0.1:1/user/cli-import-settings to continue\n"),
              std::string::npos);
    EXPECT_TRUE(unreachable.err.starts_with("Error: \nPost \"http://127.0.0.1:1/apps/api/cli-settings\": "))
        << unreachable.err;

    auto surplus = Run({"list", "x"});
    EXPECT_EQ(surplus.status, 1);
    EXPECT_TRUE(surplus.err.starts_with("Error: unknown command \"x\" for \"morvalen list\"\n"));
}

TEST_F(ImportList, ImportHelpShowsTheDefaultEndpoint) {
    auto help = Run({"import", "--help"});
    EXPECT_NE(
        help.out.find(
            "      --endpoint string   Morvalen endpoint to import data from. (default \"https://morvalen.io\")\n"),
        std::string::npos)
        << help.out;
    auto surplus = Run({"import", "a", "b"});
    EXPECT_EQ(surplus.status, 1);
    EXPECT_TRUE(surplus.err.starts_with("Error: accepts at most 1 arg(s), received 2\n"));
}

}  // namespace
}  // namespace morvalen::testing
