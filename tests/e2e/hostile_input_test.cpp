// What a hostile service, a hostile local file or an impatient operator can
// do to the tool: it must neither crash, hang, leak secrets nor orphan the
// wrapped command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;
using standin::ScriptedAnswer;

class HostileInput : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
    }

    // Puts an executable script named `name` first on the PATH.
    void FakeProgram(const std::string& name, const std::string& body) {
        fs::create_directories(scratch / "bin");
        WriteFile(scratch / ("bin/" + name), "#!/bin/sh\n" + body + "\n", fs::perms(0755));
        if (env[0].find(scratch / "bin") == std::string::npos)
            env[0] = "PATH=" + scratch / "bin" + ":" + env[0].substr(5);
    }

    [[nodiscard]] std::string PageUrl() const { return service->BaseUrl() + "/shop/cart"; }
};

// A status below 128 is an exit, not a signal (an abort is 134).
TEST_F(HostileInput, NumbersBeyondADoubleInAnyAnswerTakeTheDesignedPath) {
    struct Case {
        std::string path;
        std::vector<std::string> args;
        int status;
        std::string expected;  // in stdout or stderr
    };
    const std::vector<Case> cases = {
        {"/apps/api/cli-settings", {"list"}, 10, "number out of range in JSON input"},
        {"/apps/api/cli-settings",
         {"import", kToken, "--endpoint", service->BaseUrl()},
         2,
         "Could not import settings with given token: number out of range in JSON input"},
        {"/apps/api/acme/shop/cli-profiling-hash",
         {"run", "acme/shop", "sh", "-c", "exit 7"},
         7,
         "ERROR while generating profiling token: number out of range in JSON input"},
        {"/apps/api/acme/shop/cli-traces",
         {"run", "acme/shop", "curl", "-s", "-o", "/dev/null", "-w", "", PageUrl()},
         0,
         "they haven't been processed and we stopped waiting"},
        {"/apps/api/acme/shop/events",
         {"event", "create", "acme/shop", "release", "v1"},
         1,
         "Invalid JSON returned from 'Create Event' endpoint"},
        // An answer that cannot be decoded created nothing.
        {"/apps/api/acme/shop/tracepoint-rule",
         {"tracepoint", "create", "acme/shop", "search"},
         1,
         "Invalid JSON returned from 'Create Tracepoint' endpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const std::string number : {"1e400", "-1e999", "1E+99999"}) {
            service->Script(c.path, ScriptedAnswer{200, R"({"apps":{},"wallTime":)" + number + R"(,"id":)" + number +
                                                            R"(,"status":)" + number + R"(,"traces":[{"wallTime":)" +
                                                            number + "}]}"});
            auto result = Run(c.args);
            EXPECT_EQ(result.status, c.status) << result.out << result.err;
            EXPECT_NE((result.out + result.err).find(c.expected), std::string::npos) << result.out << result.err;
        }
        service->Unscript(c.path);
    }
    // In the history file: every later profiled run goes on and keeps its status.
    WriteFile(HistoryFile(), R"({"acme/shop":[{"wallTime":1e400}]})");
    auto run = Run({"run", "acme/shop", "curl", "-s", "-o", "/dev/null", "-w", "", PageUrl()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Transaction:          GET /shop/cart"), std::string::npos) << run.out;
    EXPECT_EQ(ReadFile(HistoryFile()).find("1e400"), std::string::npos);
}

TEST_F(HostileInput, HugeAnswersFailClearlyWithBoundedMemory) {
    auto bomb =
        RunProgram("/bin/sh", {"sh", "-c", "head -c 1073741824 /dev/zero | gzip -1 -c"}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(bomb.status, 0);
    service->Script("/apps/api/cli-settings",
                    {200, bomb.out, "application/json", 0, "", {{"Content-Encoding", "gzip"}}});
    auto result = Run({"list"});
    EXPECT_EQ(result.status, 10);
    EXPECT_NE(result.err.find("/apps/api/cli-settings\": answer body larger than 32 MiB"), std::string::npos)
        << result.err;
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 600L * 1024) << "kilobytes, sanitizers included";
}

TEST_F(HostileInput, FilesThatAreNotRegularNeitherHangNorFillMemory) {
    const auto mkfifoAt = [](const std::string& path) {
        fs::remove(path);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    };
    const auto linkToZero = [](const std::string& path) {
        fs::remove(path);
        fs::create_symlink("/dev/zero", path);
    };
    const std::string settings = ReadFile(SettingsFile());
    for (const auto& make : {std::function<void(const std::string&)>(mkfifoAt), std::function(linkToZero)}) {
        make(SettingsFile());
        auto listed = Run({"list"});
        EXPECT_EQ(listed.status, 10);
        EXPECT_NE(listed.err.find("open " + SettingsFile() + ": not a regular file\n"), std::string::npos)
            << listed.err;
        fs::remove(SettingsFile());
        WriteSettings(settings);

        make(HistoryFile());
        auto run = Run({"run", "acme/shop", "curl", "-s", "-o", "/dev/null", PageUrl()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Transaction:"), std::string::npos);
        EXPECT_FALSE(fs::is_regular_file(HistoryFile()));  // neither replaced nor written to
        const auto shown = Run({"history"});
        EXPECT_EQ(shown.status, 1);
        EXPECT_NE(shown.err.find("cannot be read: open " + HistoryFile() + ": not a regular file\n"), std::string::npos)
            << shown.err;
    }
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

TEST_F(HostileInput, AReadOnlyDirectoryWithWritableFilesStillTakesImportsAndHistory) {
    // Root may write anywhere: the tool then runs as an unprivileged user.
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        fs::permissions(scratch.Path(), fs::perms(0755));
        // The lock file too: another user's lock file is refused, never bypassed.
        for (const auto& path : {scratch / "settings", SettingsFile(), HistoryFile(), HistoryFile() + ".lock"})
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    fs::permissions(SettingsFile(), fs::perms(0644));
    fs::permissions(scratch / "settings", fs::perms(0500));
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = prefix;
        argv.push_back(MorvalenBinary());
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv[0], argv, env);
    };
    auto imported = run({"import", kToken, "--endpoint", service->BaseUrl()});
    EXPECT_EQ(imported.status, 0) << imported.out << imported.err;
    EXPECT_EQ(FileMode(SettingsFile()), 0600u);
    auto profiled = run({"run", "acme/shop", "curl", "-s", "-o", "/dev/null", PageUrl()});
    EXPECT_EQ(profiled.status, 0) << profiled.err;
    EXPECT_NE(ReadFile(HistoryFile()).find("GET /shop/cart"), std::string::npos) << profiled.err;
    // No temporary file is left; the history's lock file is the one the fixture's import made.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch / "settings")) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"run-history.json", "run-history.json.lock", "settings.json"}));
}

TEST_F(HostileInput, SecretsAndTerminalControlsFromTheService) {
    // settings.json holds the token: private after every import.
    fs::permissions(SettingsFile(), fs::perms(0644));
    ImportSettings();
    EXPECT_EQ(FileMode(SettingsFile()), 0600u);

    // Header-splitting tokens never reach the wire.
    const auto before = service->Requests().size();
    auto injected = Run({"import", "tok\r\nX-Injected: yes", "--endpoint", service->BaseUrl()});
    EXPECT_EQ(injected.status, 1);
    EXPECT_NE(injected.err.find("the token holds a control character"), std::string::npos) << injected.err;
    WriteSettings(R"({"token":"tok\nX-Injected: yes","endpoint":")" + service->BaseUrl() + "\"}");
    auto stored = Run({"list"});
    EXPECT_EQ(stored.status, 10);
    EXPECT_EQ(service->Requests().size(), before);

    // Escape sequences in transactions, URLs and layer names are shown, not obeyed.
    ImportSettings();
    service->Script("/apps/api/acme/shop/cli-traces",
                    {200, R"({"traces":[{"transaction":"\u001b[2Jcart\u009b","url":"http://x/\u001b]8;;evil\u0007",)"
                          R"("wallTime":5,"layers":{"\u001b[31msql":1},"id":"t1"}]})"});
    auto report = Run({"run", "acme/shop", "curl", "-s", "-o", "/dev/null", PageUrl()});
    EXPECT_NE(report.out.find("Transaction:          \\x1b[2Jcart\\u009b\n"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("Trace URL:            http://x/\\x1b]8;;evil\\x07\n"), std::string::npos);
    EXPECT_NE(report.out.find(" \\x1b[31msql "), std::string::npos);
    EXPECT_EQ(report.out.find('\x1b'), std::string::npos);

    // An endpoint's password is used but never shown.
    WriteSettings(R"({"token":")" + std::string(kToken) + R"(","endpoint":"http://admin:hunter2@127.0.0.1:1"})");
    auto unreachable = Run({"list"});
    EXPECT_EQ(unreachable.status, 10);
    EXPECT_NE(unreachable.out.find("Visit http://admin:xxxxx@127.0.0.1:1/user/cli-import-settings"), std::string::npos)
        << unreachable.out;
    EXPECT_NE(unreachable.err.find("Post \"http://admin:xxxxx@127.0.0.1:1/apps/api/cli-settings\": "),
              std::string::npos)
        << unreachable.err;
    EXPECT_EQ((unreachable.out + unreachable.err).find("hunter2"), std::string::npos);

    // A project name with an escape sequence, listed from an endpoint with a password.
    const std::string port = service->BaseUrl().substr(service->BaseUrl().rfind(':') + 1);
    WriteSettings(R"({"token":")" + std::string(kToken) + R"(","endpoint":"http://admin:hunter2@127.0.0.1:)" + port +
                  "\"}");
    service->Script("/apps/api/cli-settings",
                    {200, R"({"apps":{"acme/\u001b]0;owned\u0007shop":{"organization":"acme","name":"shop"}}})"});
    auto listed = Run({"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("  - acme/\\x1b]0;owned\\x07shop\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
    EXPECT_NE(listed.out.find("Visit http://admin:xxxxx@127.0.0.1:" + port + "/user/"), std::string::npos);
    EXPECT_EQ(listed.out.find("hunter2"), std::string::npos);
    EXPECT_EQ(service->Requests().back().Header("Authorization"), std::string("Bearer ") + kToken);

    // doctor names the projects it knows, and repeats the name it was given.
    auto diagnosed = Run({"doctor", "acme/\x1b[31mnope"});
    EXPECT_EQ(diagnosed.status, 1) << diagnosed.err;
    EXPECT_NE(diagnosed.out.find("acme/\\x1b[31mnope is not among your 1 project(s) (acme/\\x1b]0;owned\\x07shop)"),
              std::string::npos)
        << diagnosed.out;
    EXPECT_EQ(diagnosed.out.find('\x1b'), std::string::npos);
}

TEST_F(HostileInput, OversizedInputsAreRefusedWithoutBeingHeldOrEchoed) {
    // An endpoint of absurd length, stored or given, is an invalid address.
    const std::string endpoint = "http://127.0.0.1/" + std::string(3000, 'e');
    WriteSettings(R"({"token":")" + std::string(kToken) + R"(","endpoint":")" + endpoint + "\"}");
    auto listed = Run({"list"});
    EXPECT_EQ(listed.status, 10);
    EXPECT_NE(listed.err.find("Invalid endpoint found in settings: the endpoint is not a valid address: longer than "
                              "2048 bytes, please re-import settings"),
              std::string::npos)
        << listed.err;
    EXPECT_EQ((listed.out + listed.err).find("eeee"), std::string::npos);
    auto imported = Run({"import", kToken, "--endpoint", endpoint});
    EXPECT_EQ(imported.status, 1);
    EXPECT_EQ((imported.out + imported.err).find("eeee"), std::string::npos);

    // Endless input on --with-token is cut off, not collected.
    auto flood = Run({"import", "--with-token"}, std::string(100 << 10, 'a'));
    EXPECT_EQ(flood.status, 1);
    EXPECT_TRUE(flood.err.starts_with("Error: token on standard input is too long\n")) << flood.err;
    EXPECT_EQ(service->RequestsTo("/apps/api/cli-settings").size(), 1u);  // the fixture's import alone
}

TEST_F(HostileInput, ThePhpProbeSeesNoCredentialsAndCannotFloodMemory) {
    const std::string seen = scratch / "probe.env";
    FakeProgram("php", "env >> '" + seen +
                           "'\n"
                           "case \"$2\" in *PHP_VERSION*) echo 8.3.0 ;; *) echo '{\"extensionLoaded\":true}' ;; esac");
    env.push_back(std::string("MORVALEN_TOKEN=") + kToken);
    env.push_back("MORVALEN_ENDPOINT=" + service->BaseUrl());
    auto diagnosed = Run({"doctor", "acme/shop"});
    EXPECT_NE(diagnosed.out.find("[WARN] php: "), std::string::npos) << diagnosed.out;  // no API key
    const std::string probed = ReadFile(seen);
    EXPECT_NE(probed.find("PATH="), std::string::npos);
    EXPECT_EQ(probed.find("MORVALEN_TOKEN"), std::string::npos) << probed;
    EXPECT_EQ(probed.find("MORVALEN_ENDPOINT"), std::string::npos) << probed;

    // An interpreter that never stops printing: the probe fails, the command goes on.
    FakeProgram("php", "[ \"$1\" = -r ] && exec yes; exit 0");
    diagnosed = Run({"doctor", "acme/shop"});
    EXPECT_NE(diagnosed.out.find("[WARN] php: "), std::string::npos) << diagnosed.out;
    EXPECT_NE(diagnosed.out.find("the setup probe failed"), std::string::npos) << diagnosed.out;
    auto run = Run({"run", "acme/shop", "php", "job.php"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Morvalen PHP extension not loaded"), std::string::npos) << run.out;
}

TEST_F(HostileInput, ASignalToMorvalenAloneEndsTheWrappedCommandToo) {
    const std::string pidFile = scratch / "child.pid";
    FakeProgram("sleeper", "echo $$ > '" + pidFile + "'\nexec sleep 30");
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        fs::remove(pidFile);
        std::vector<std::string> argv{MorvalenBinary(), "run", "--sampling=0", "acme/shop", "sleeper"};
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        const pid_t morvalen = fork();
        if (morvalen == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execve(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        pid_t child = 0;
        for (int i = 0; i < 3000 && child == 0; ++i) {  // the wrapped command has started
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::string text = ReadFile(pidFile);
            if (!text.empty() && text.back() == '\n') child = std::stoi(text);
        }
        ASSERT_GT(child, 0);
        kill(morvalen, sig);
        int status = 0;
        ASSERT_EQ(waitpid(morvalen, &status, 0), morvalen);
        ASSERT_TRUE(WIFEXITED(status)) << "morvalen was killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 255);
        EXPECT_NE(kill(child, 0), 0) << "the wrapped command was left running";
    }
}

}  // namespace
}  // namespace morvalen::testing
