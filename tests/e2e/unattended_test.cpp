// Unattended use, as in CI jobs, containers and crontabs, over HTTPS: the
// token from MORVALEN_TOKEN instead of an imported settings file, and
// `run --fail-open`, which keeps a profiling outage from stopping the job.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for runs configured by environment variables. The tests share env, the variable list
// handed to each morvalen run, the scratch directory holding settings, history and fake programs,
// and the service that records requests. A test first arranges env and files, then calls Run, then
// compares exit status and both output streams with what the service recorded. Changes to env last
// until the end of a test, so later runs in the same test see them.
class Unattended : public ServiceFixture {
protected:
    // HTTPS is set up before a test body starts, so every service->BaseUrl() read in these tests
    // is the address the commands will use.
    void SetUp() override {
        ServiceFixture::SetUp();
        ServeOverHttps();
    }

    void SetVariable(const std::string& name, const std::string& value) {
        // Old entries go first so that the list holds one value per name. The "=" belongs to the
        // prefix: without it, setting PATH would also drop a variable such as PATHEXT.
        std::erase_if(env, [&name](const std::string& entry) { return entry.starts_with(name + "="); });
        env.push_back(name + "=" + value);
    }
    // The endpoint is copied as text at this moment, so call it only once the service is running.
    // Passing another token leaves the endpoint right and makes only the login wrong.
    void UseEnvironmentToken(const std::string& token = kToken) {
        SetVariable("MORVALEN_TOKEN", token);
        SetVariable("MORVALEN_ENDPOINT", service->BaseUrl());
    }

    // Every request of the tool carried the token of the variable, which no output shows.
    void ExpectTokenOnlyOnTheWire(const CliResult& result) {
        // With no recorded request this loop checks nothing, so a test that needs proof of traffic
        // must count requests itself.
        for (const auto& request : service->RequestsTo("/apps/api/")) {
            EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + kToken) << request.target;
        }
        EXPECT_EQ(result.out.find(kToken), std::string::npos);
        EXPECT_EQ(result.err.find(kToken), std::string::npos);
    }

    // Puts an executable script named `name` first on the PATH.
    void FakeProgram(const std::string& name, const std::string& body) {
        fs::create_directories(scratch / "bin");
        WriteFile(scratch / ("bin/" + name), "#!/bin/sh\n" + body + "\n", fs::perms(0755));
        // The slash operator binds tighter than plus, so the bin directory is formed first and the
        // system directories are appended as text. They have to stay: the scripts call programs
        // such as env.
        SetVariable("PATH", scratch / "bin" + ":/usr/bin:/bin");
    }
};

TEST_F(Unattended, EveryCommandWorksWithTheTokenVariableAndNoSettingsDirectory) {
    UseEnvironmentToken();
    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"event", "create", "acme/shop", "release", "v2"},
        {"tracepoint", "create", "acme/shop", "search"},
        {"run", "acme/shop", "curl", "-s", service->BaseUrl() + "/shop/cart"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        auto result = Run(command);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        ExpectTokenOnlyOnTheWire(result);
    }
    // One settings request per command, four in all. The counts are taken before the completion
    // below, so requests made by it cannot disturb them.
    EXPECT_EQ(service->RequestsTo("/apps/api/cli-settings").size(), commands.size());
    EXPECT_EQ(service->RequestsTo("/apps/api/acme/shop/events").size(), 1u);
    // The header on curl's own request shows that the session reached the wrapped program. With no
    // such request, at(0) throws and the test fails.
    EXPECT_TRUE(service->RequestsTo("/shop/cart").at(0).Header("X-MORVALEN-PROFILER").starts_with("session-"));
    // Nothing writes settings.json; the run history gets a private directory.
    EXPECT_FALSE(fs::exists(SettingsFile()));
    EXPECT_TRUE(ReadFile(HistoryFile()).starts_with(R"({"acme/shop":[{"transaction":"GET /shop/cart")"));
    EXPECT_EQ(FileMode(scratch / "settings"), 0700u);

    auto completionEnv = WithMorvalenOnPath(env, scratch);
    // With no settings file on disk, these names can only have come from the service, asked with
    // the token variable.
    EXPECT_EQ(BashComplete(completionEnv, "morvalen event create "),
              (std::vector<std::string>{"acme/blog", "acme/shop"}));
}

TEST_F(Unattended, WithoutTheEndpointVariableTheStoredEndpointIsAsked) {
    // The stored token is one the service would refuse, so a successful list proves that the
    // variable replaced the token while the endpoint still came from the file.
    const std::string stored = R"({"token":"stale","endpoint":")" + service->BaseUrl() + "\"}";
    WriteSettings(stored);
    SetVariable("MORVALEN_TOKEN", kToken);
    auto result = Run({"list"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("You currently have the following 2 project(s) configured:\n"));
    ExpectTokenOnlyOnTheWire(result);
    // The comparison is of the whole text: the token from the variable must not end up on disk,
    // nor the stale one be changed.
    EXPECT_EQ(ReadFile(SettingsFile()), stored);
}

TEST_F(Unattended, NeitherTheWrappedCommandNorThePhpProbeSeesTheVariables) {
    UseEnvironmentToken();
    // The fake php tells its two callers apart by the first argument. With -r it saves its
    // environment to probe.env and answers an empty JSON object; otherwise it prints the
    // environment, which -o passes through to result.out.
    FakeProgram("php",
                R"(if [ "$1" = "-r" ]; then env > ")" + scratch / "probe.env" + R"("; echo '{}'; exit; fi; env)");
    auto result = Run({"run", "-o", "acme/shop", "php", "x.php"});
    EXPECT_EQ(result.status, 0) << result.err;
    // This positive match shows that the environment really was printed; without it, the checks
    // for absent names below would also pass on empty output.
    EXPECT_NE(result.out.find("\nMORVALEN_SESSION=session-1\n"), std::string::npos) << result.out;
    for (const std::string& seen : {result.out, ReadFile(scratch / "probe.env")}) {
        EXPECT_EQ(seen.find("MORVALEN_TOKEN"), std::string::npos);
        EXPECT_EQ(seen.find("MORVALEN_ENDPOINT"), std::string::npos);
        // Looking for the value as well catches the token being passed on under some other name.
        EXPECT_EQ(seen.find(kToken), std::string::npos);
    }
}

TEST_F(Unattended, FailuresKeepTheirTextsAndStatusWithoutTheImportHint) {
    struct Case {
        std::string token;
        std::string endpoint;
        std::string error;
    };
    // The three cases fail at different stages: the service refuses the token, the token is
    // rejected before anything is sent, and the connection to port 1 fails.
    const std::vector<Case> cases = {
        {"wrong", service->BaseUrl(), "The settings request failed with status code 401: Invalid CLI token"},
        {"line\nfeed", service->BaseUrl(), "MORVALEN_TOKEN holds a control character"},
        {kToken, "https://127.0.0.1:1", "Post \"https://127.0.0.1:1/apps/api/cli-settings\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        SetVariable("MORVALEN_TOKEN", c.token);
        SetVariable("MORVALEN_ENDPOINT", c.endpoint);
        const auto before = service->Requests().size();
        for (const std::vector<std::string>& command : {std::vector<std::string>{"list"},
                                                        {"run", "acme/shop", "true"},
                                                        {"event", "create", "acme/shop", "release", "v2"}}) {
            auto result = Run(command);
            EXPECT_EQ(result.status, 10);
            // Empty standard output is what proves that the import hint is missing; the last part
            // of this test shows where it would appear.
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(result.err.starts_with("Error: \n" + c.error)) << result.err;
            EXPECT_EQ(result.err.find(c.token), std::string::npos);
        }
        // Only the wrong token gets as far as this service. The token with a line feed names the
        // right endpoint, so an unchanged count shows that it was stopped before sending.
        if (c.token != "wrong") {
            EXPECT_EQ(service->Requests().size(), before);
        }
    }

    // The endpoint variable alone changes nothing.
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("MORVALEN_TOKEN="); });
    // MORVALEN_ENDPOINT still holds the unreachable address of the last case, yet the error is
    // about the missing settings file and not about a connection.
    auto missing = Run({"list"});
    EXPECT_EQ(missing.status, 10);
    EXPECT_TRUE(
        missing.out.starts_with("You must import profiling settings before listing projects.\n"
                                "Visit https://morvalen.io/user/cli-import-settings to continue\n"));
    EXPECT_TRUE(missing.err.starts_with("Error: \nCannot find settings file\n"));
}

TEST_F(Unattended, FailOpenRunsTheCommandWhenSettingsCannotBeLoaded) {
    struct Situation {
        std::string name;
        std::function<void()> arrange;
        std::string reason;  // the start of the skipped line's reason
    };
    const std::string base = service->BaseUrl();
    const std::string projects = R"("apps":{"acme/shop":{"organization":"acme","name":"shop"}})";
    // The order matters because each step builds on the state left by the one before: the first
    // needs the settings file to be absent, and stopping the service cannot be undone for a later
    // entry.
    const std::vector<Situation> situations = {
        {"no settings", [] {}, "Cannot find settings file"},
        {"rejected token",
         [&] { WriteSettings(R"({"token":"wrong",)" + projects + R"(,"endpoint":")" + base + "\"}"); },
         "The settings request failed with status code 401: Invalid CLI token"},
        {"service stopped",
         [&] {
             WriteSettings(R"({"token":")" + std::string(kToken) + "\"," + projects + R"(,"endpoint":")" + base +
                           "\"}");
             service->Stop();
         },
         "Post \"" + base + "/apps/api/cli-settings\": "},
    };
    struct Switch {
        std::vector<std::string> flags;
        std::string variable;  // MORVALEN_FAIL_OPEN, unset when empty
        bool failOpen;
    };
    // Five switches in three situations make fifteen runs; the first two switches let the command
    // run, so six of them reach it. The last entry is the default, with neither flag nor variable.
    const std::vector<Switch> switches = {
        {{"--fail-open"}, "", true}, {{}, "1", true}, {{}, "0", false}, {{}, "false", false}, {{}, "", false}};
    for (const auto& situation : situations) {
        situation.arrange();
        for (const auto& toggle : switches) {
            SCOPED_TRACE(situation.name + " " + ::testing::PrintToString(toggle.flags) + " " + toggle.variable);
            // Clearing the variable each round keeps the "1" of an earlier switch from turning on
            // the entries that expect it unset.
            std::erase_if(env, [](const std::string& entry) { return entry.starts_with("MORVALEN_FAIL_OPEN="); });
            if (!toggle.variable.empty()) env.push_back("MORVALEN_FAIL_OPEN=" + toggle.variable);
            // The marker is removed before each run, so finding it afterwards proves that this
            // very run started the command.
            fs::remove(scratch / "ran");
            std::vector<std::string> args = {"run"};
            args.insert(args.end(), toggle.flags.begin(), toggle.flags.end());
            // The argument after the script becomes $0 in sh -c, which hands over the marker's
            // path without quoting it inside the script. Exit status 3 differs from the tool's own
            // 10.
            args.insert(args.end(), {"acme/shop", "sh", "-c", "touch \"$0\"; exit 3", scratch / "ran"});
            auto result = Run(args);
            if (!toggle.failOpen) {
                EXPECT_EQ(result.status, 10);
                EXPECT_FALSE(fs::exists(scratch / "ran"));
                continue;
            }
            EXPECT_EQ(result.status, 3);
            EXPECT_TRUE(fs::exists(scratch / "ran"));
            const std::string skipped = "[Morvalen] Profiling skipped: " + situation.reason;
            EXPECT_TRUE(result.err.starts_with(skipped)) << result.err;
            // Cutting at the first newline leaves the rest of the reason unchecked but pins what
            // follows it, and the next check shows that the notice is not repeated.
            const std::string afterLine = result.err.substr(result.err.find('\n'));
            EXPECT_TRUE(afterLine.starts_with("\nError: \nexit status 3\nUsage:\n")) << result.err;
            EXPECT_EQ(afterLine.find("[Morvalen]"), std::string::npos);
            EXPECT_EQ(result.out,
                      "Re-run this command with the output flag 'morvalen run -o ...' to show stdout/stderr streams "
                      "to find the error.\n"
                      "\nRe-run this command with the output flag 'morvalen run -o acme/shop ...' to see the output "
                      "of the profiled program.\n");
        }
    }
    // Checked once after all fifteen runs: skipped profiling means no request for the project and
    // no history entry, whichever switch was used.
    EXPECT_TRUE(service->RequestsTo("/apps/api/acme").empty());
    EXPECT_FALSE(fs::exists(HistoryFile()));
}

TEST_F(Unattended, FailOpenArgumentsWithoutSettings) {
    // The first argument is a project only when it looks like one, is followed
    // by a command and names no file.
    auto named = Run({"run", "--fail-open", "-o", "acme/shop", "echo", "hello"});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, "hello\n");
    EXPECT_EQ(named.err, "[Morvalen] Profiling skipped: Cannot find settings file\n");

    auto path = Run({"run", "--fail-open", "-o", "/bin/echo", "hello"});
    EXPECT_EQ(path.status, 0);
    // The path contains a slash like a project name, but it names a file, so it is run as the
    // program and prints its argument.
    EXPECT_EQ(path.out, "hello\n");

    // A project created since the last import is not in the stored list, and
    // the service is down: the job still runs, with the project it names.
    WriteSettings(R"({"token":")" + std::string(kToken) +
                  R"(","apps":{"acme/old":{"organization":"acme","name":"old"}},"endpoint":")" + service->BaseUrl() +
                  "\"}");
    // The address was written to the settings above, so stopping now leaves a stored endpoint that
    // no longer answers.
    service->Stop();
    auto stale = Run({"run", "--fail-open", "-o", "acme/shop", "echo", "hello"});
    EXPECT_EQ(stale.status, 0) << stale.err;
    EXPECT_EQ(stale.out, "hello\n");
    EXPECT_TRUE(stale.err.starts_with("[Morvalen] Profiling skipped: ")) << stale.err;
    EXPECT_EQ(stale.err.find("Assuming"), std::string::npos) << stale.err;

    // Argument errors stay what they were: there is nothing to run.
    auto missing = Run({"run", "--fail-open"});
    EXPECT_EQ(missing.status, 2);
    auto unknown = Run({"run", "--fail-open", "acme/shop"});
    // A lone acme/shop has no command after it, so it is taken as the program to run and fails as
    // a missing file, even with --fail-open.
    EXPECT_EQ(unknown.status, 3);
    EXPECT_NE(unknown.err.find("which is not valid:\nexec: \"acme/shop\": no such file or directory\nUsage:"),
              std::string::npos)
        << unknown.err;
}

}  // namespace
}  // namespace morvalen::testing
