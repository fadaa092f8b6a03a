// `morvalen run` as a user runs it: real curl, wget, HTTPie and PHP against
// the stand-in service, which hands out sessions, sees the activation and
// serves the traces of the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

class RunCommand : public ServiceFixture {
protected:
    // The base SetUp must come first, since the steps after it use the fixture's scratch
    // directory, settings and environment. HTTPie gets a config directory of its own, so a
    // developer's config cannot alter the run and update notices stay out of the output.
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
        fs::create_directories(scratch / "httpie");
        WriteFile(scratch / "httpie/config.json", R"({"disable_update_warnings": true})");
        env.push_back("HTTPIE_CONFIG_DIR=" + scratch / "httpie");
    }

    // Puts an executable script named `name` first on the PATH.
    void FakeProgram(const std::string& name, const std::string& body) {
        WriteFakeProgram(scratch / "bin", name, body);
        // Relies on env[0] being the PATH entry: substr(5) cuts off "PATH=", so "PATH=/usr/bin"
        // becomes "PATH=<scratch>/bin:/usr/bin". The find keeps a second call in the same test
        // from adding the directory again.
        if (env[0].find(scratch / "bin") == std::string::npos)
            env[0] = "PATH=" + scratch / "bin" + ":" + env[0].substr(5);
    }

    // The session and reference the service handed out last.
    [[nodiscard]] std::pair<std::string, std::string> LastSession() const {
        // The names are worked out, not read from a response: the service numbers its sessions, so
        // three requests to this endpoint mean session-3 and ref-3. Only acme/shop is counted, and
        // a test must call this after the run it asks about.
        auto hashes = service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash");
        const std::string n = std::to_string(hashes.size());
        return {"session-" + n, "ref-" + n};
    }

    // The path is also what tests look up in the service's request log and, behind "GET ", the
    // transaction name in the report, so the three must change together.
    [[nodiscard]] std::string PageUrl() const { return service->BaseUrl() + "/shop/cart"; }
};

TEST_F(RunCommand, RealHttpClientsCarryTheProfilingHeaders) {
    // HTTPie reads a request body from standard input when that is not a terminal; --ignore-stdin
    // keeps its request a plain GET, as the expected transaction name requires.
    const std::vector<std::vector<std::string>> commands = {
        {"curl", "-s", PageUrl()},
        {"wget", "-q", "-O", "/dev/null", PageUrl()},
        {"http", "--ignore-stdin", PageUrl()},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> args = {"run", "acme/shop"};
        args.insert(args.end(), command.begin(), command.end());
        auto result = Run(args);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        // Taken after Run, so that the count includes the session request made by this very
        // command and not just those of the commands before it.
        auto [session, reference] = LastSession();
        auto page = service->RequestsTo("/shop/cart").back();
        EXPECT_EQ(page.Header("X-MORVALEN-PROFILER"), session);
        EXPECT_EQ(page.Header("X-MORVALEN-REF"), reference);
        EXPECT_NE(result.out.find("\n\nTransaction:          GET /shop/cart\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(" Name  | Response Time \n-------+---------------\n Total |"), std::string::npos);
    }
    // Later runs are compared with the earlier ones of the same transaction.
    auto last = Run({"run", "acme/shop", "curl", "-s", PageUrl()});
    // The loop has already run the same GET /shop/cart transaction three times, which gives this
    // run something to be compared with.
    EXPECT_NE(last.out.find("\nCompare against previous traces:\n* of "), std::string::npos) << last.out;
}

TEST_F(RunCommand, ProjectIsInferredFromTheHostOfAnHttpClient) {
    const std::string url = PageUrl();
    auto result = Run({"run", "curl", "-s", "-H", "Host: www.shop.acme.test", url});
    EXPECT_EQ(result.status, 0) << result.err;
    // LastSession counts acme/shop requests only, so a matching reference also shows that the
    // session was asked for under that project.
    EXPECT_EQ(service->RequestsTo("/shop/cart").back().Header("X-MORVALEN-REF"), LastSession().second);
}

TEST_F(RunCommand, HttpsClientOverTls) {
    TestCertificates certificates(scratch.Path().string());
    // A second service beside the fixture's one, with its own request log and session numbers.
    // That is why the names expected below start at session-1.
    standin::Service secure(kToken, DefaultProjects());
    secure.Start(0, certificates.certFile, certificates.keyFile);
    // The test CA is unknown to the system, so clients must be told of it. REQUESTS_CA_BUNDLE is
    // the variable read by the Python library HTTPie is built on; SSL_CERT_FILE is the OpenSSL
    // convention.
    env.push_back("SSL_CERT_FILE=" + certificates.caFile);
    env.push_back("REQUESTS_CA_BUNDLE=" + certificates.caFile);
    // Replaces the endpoint imported in SetUp. Without it the run would go on talking to the
    // fixture's service, so a failure here ends the test.
    ASSERT_EQ(Run({"import", kToken, "--endpoint", secure.BaseUrl()}).status, 0);

    auto result = Run({"run", "acme/shop", "https", "--ignore-stdin", secure.BaseUrl().substr(8) + "/shop/secure"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    auto page = secure.RequestsTo("/shop/secure");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].Header("X-MORVALEN-PROFILER"), "session-1");
    EXPECT_EQ(page[0].Header("X-MORVALEN-REF"), "ref-1");
    EXPECT_NE(result.out.find("Transaction:          GET /shop/secure"), std::string::npos) << result.out;
}

TEST_F(RunCommand, PhpScriptSeesTheSessionOnce) {
    // The script plays the extension's part: it reports the run under its reference.
    WriteFile(scratch / "report.php", R"(<?php
$session = getenv('MORVALEN_SESSION');
$ref = getenv('MORVALEN_REF');
$count = 0;
foreach (array_keys(getenv()) as $name) { if ($name === 'MORVALEN_SESSION') $count++; }
echo "session=$session ref=$ref count=$count\n";
file_get_contents($argv[1] . "/_standin/profiled?ref=$ref&session=$session&transaction=report.php");
)");
    // Values left over from an outer run. The script must print session-1 and ref-1, so the tool
    // has to override what it inherits.
    env.push_back("MORVALEN_SESSION=stale");
    env.push_back("MORVALEN_REF=stale");
    auto result = Run({"run", "-o", "acme/shop", "php", scratch / "report.php", service->BaseUrl()});
    EXPECT_EQ(result.status, 0) << result.err;
    // The prefix fixes the order as well as the words: the setup warning is printed before the
    // script's own line, and the missing extension does not stop the run.
    EXPECT_TRUE(result.out.starts_with(
        "WARNING: failed to validate morvalen PHP CLI setup - Morvalen PHP extension not loaded.\n"
        "Attempt to start profiling but changes to Morvalen PHP extension configuration might be necessary to get a "
        "result.\n"
        "session=session-1 ref=ref-1 count=1\n"))
        << result.out;
    EXPECT_NE(result.out.find("Transaction:          report.php"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Re-run this command"), std::string::npos);

    // All requests of the run shared one connection.
    auto api = service->RequestsTo("/apps/api/");
    // The same peer on an early and on the last request means that the connection was reused. With
    // the four or more requests expected below, these are two different entries.
    EXPECT_EQ(api[1].peer, api.back().peer);
    EXPECT_GE(api.size(), 4u);
}

TEST_F(RunCommand, TheWrappedCommandsStatusReachesTheShell) {
    struct Case {
        std::vector<std::string> command;
        int status;
        std::string error;
    };
    // This call is needed for its PATH change; the file it writes is replaced by the next
    // statement. In the reverse order the script would overwrite the garbage.
    FakeProgram("no-format", "");  // executable, but nothing the system can start
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // of ELF is one. The execute permission matters too: the lookup must find the file so that the
    // failure comes from starting it.
    WriteFile(scratch / "bin/no-format",
              "\x7f"
              "ELF garbage",
              fs::perms(0755));
    // The command's own exit status is passed on, death by a signal gives 255 and not the 137 a
    // shell would report, and a program that is found but cannot be started gives 4.
    const std::vector<Case> cases = {
        {{"sh", "-c", "exit 3"}, 3, "exit status 3"},
        {{"sh", "-c", "kill -9 $$"}, 255, "signal: killed"},
        {{"no-format"}, 4, "fork/exec " + scratch / "bin/no-format" + ": exec format error"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"run", "--sampling=0", "acme/shop"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        auto result = Run(args);
        SCOPED_TRACE(c.command.back());
        EXPECT_EQ(result.status, c.status);
        // An exact match: with --sampling=0 no trace table is expected, just the two hints, the
        // second of which repeats the project given.
        EXPECT_EQ(result.out,
                  "Re-run this command with the output flag 'morvalen run -o ...' to show stdout/stderr streams to "
                  "find the error.\n"
                  "\nRe-run this command with the output flag 'morvalen run -o acme/shop ...' to see the output of the "
                  "profiled program.\n");
        EXPECT_TRUE(result.err.starts_with("Error: \n" + c.error + "\nUsage:\n")) << result.err;
    }
}

TEST_F(RunCommand, OutputAndInputPassThroughWithOutputFlag) {
    // Without -o both streams of the wrapped command are held back, standard error included.
    auto quiet = Run({"run", "--sampling=0", "acme/shop", "sh", "-c", "echo visible; echo hidden >&2"});
    EXPECT_EQ(quiet.out.find("visible"), std::string::npos);
    EXPECT_EQ(quiet.err, "");

    // Three million bytes are far more than a pipe holds, so the tool has to keep forwarding while
    // the command is still writing.
    auto shown =
        Run({"run", "--sampling=0", "-o", "acme/shop", "sh", "-c", "cat; echo err >&2; head -c 3000000 /dev/zero"},
            "from stdin\n");
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(shown.out.starts_with("from stdin\n"));
    // 11 bytes of input echoed by cat plus 3000000 zeros make 3000011. The equality also rules out
    // text of the tool's own on standard output.
    EXPECT_EQ(shown.out.size(), std::string("from stdin\n").size() + 3000000);
    EXPECT_EQ(shown.err, "err\n");

    // Options after the executable belong to it, -o included.
    auto passed = Run({"run", "--sampling=0", "acme/shop", "sh", "-c", "echo \"$0\" >&2", "-o"});
    // sh receives the trailing -o as $0 and echoes it to standard error. Had the tool taken it as
    // its own option, "-o" would show up here.
    EXPECT_EQ(passed.err, "");
    EXPECT_NE(passed.out.find("Re-run this command with the output flag 'morvalen run -o acme/shop ...'"),
              std::string::npos);
}

TEST_F(RunCommand, RefusalsBeforeTheCommandStarts) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string error;
    };
    // Missing arguments end with status 2, a command that cannot be resolved with 3. A name with a
    // slash is treated as a path, so acme/shopp fails with "no such file or directory" where
    // nosuchprogram is reported as not found in $PATH.
    const std::vector<Case> cases = {
        {{"run"},
         2,
         "Command to profile is missing.\nAppend the command arguments to 'morvalen run', for example:\n"
         "  morvalen run acme/myproject42 php myscript.php\n",
         "Missing arguments"},
        {{"run", "acme/shop"}, 2, "", "Project acme/shop given, but command is missing."},
        {{"run", "acme/shop", "nosuchprogram"},
         3,
         "",
         "Invalid command name: exec: \"nosuchprogram\": executable file not found in $PATH"},
        {{"run", "acme/shopp", "php"},
         3,
         "",
         "No valid project name was specified. Assuming 'acme/shopp' is the command name, which is not valid:\n"
         "exec: \"acme/shopp\": no such file or directory"},
        {{"run", "nosuchprogram"},
         3,
         "",
         "No valid project name was specified. Assuming 'nosuchprogram' is the command name, which is not valid:\n"
         "exec: \"nosuchprogram\": executable file not found in $PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto before = service->Requests().size();
        auto result = Run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(result.err.starts_with("Error: \n" + c.error + "\nUsage:\n")) << result.err;
        // Of these cases only the bare `run` has a single argument; it must be refused without
        // contacting the service at all.
        if (c.args.size() == 1) {
            EXPECT_EQ(service->Requests().size(), before);
        }
    }

    // Has to come after the loop, whose cases expect the imported settings to be there.
    fs::remove_all(scratch / "settings");
    auto missing = Run({"run", "php", "x.php"});
    EXPECT_EQ(missing.status, 10);
    EXPECT_EQ(missing.out,
              "You must import profiling settings before running traces.\n"
              "Visit https://morvalen.io/user/cli-import-settings to continue\n"
              "Follow the instructions on the webpage to import your settings.\n");
    EXPECT_TRUE(missing.err.starts_with("Error: \nCannot find settings file\n"));
}

TEST_F(RunCommand, UnknownProjectRunsUnprofiledWithGuidance) {
    auto result = Run({"run", "-o", "true"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "No valid project name was specified and inferring a project from the 'true' command implicitly failed. "
              "Specify a project explicitly:\n\n"
              "  morvalen run acme/myproject42 php myscript.php\n\n"
              "You currently have the following projects configured:\n"
              "  - acme/blog\n  - acme/shop\n"
              "\nIf a project is missing from the list, the list of projects needs can be updated by running:\n\n"
              "  morvalen import\n\n"
              "Visit " +
                  service->BaseUrl() +
                  "/user/cli-import-settings for more information.\n\n"
                  "Skipping profiling, but executing command.\n");
    // Both configured projects belong to acme, so an empty list shows that no session was
    // requested for either of them.
    EXPECT_TRUE(service->RequestsTo("/apps/api/acme").empty());
}

TEST_F(RunCommand, ProfilingFailuresNeverStopTheCommand) {
    // The service now refuses the session with a 429; the message in its body must reappear in the
    // tool's output.
    service->Script("/apps/api/acme/shop/cli-profiling-hash", {429, R"({"message":"Quota exceeded"})"});
    auto denied = Run({"run", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_EQ(denied.status, 0);
    EXPECT_TRUE(
        denied.out.starts_with("ERROR while generating profiling token: Profiling request was denied for 'acme/shop'. "
                               "Quota exceeded\nSkipping profiling, but executing command.\n"))
        << denied.out;
    // back() needs a recorded page request, so this also relies on curl having run although the
    // session was denied.
    EXPECT_EQ(service->RequestsTo("/shop/cart").back().Header("X-MORVALEN-PROFILER"), "");

    // A PHP extension configured with another project's key.
    FakeProgram("php",
                R"(if [ "$1" = "-r" ]; then echo '{"extensionLoaded":true,"apiKeyFromIni":"blog-api-key"}'; exit; fi
echo "session=${MORVALEN_SESSION:-none}")");
    // The fake php answers a `-r` call with another project's key and otherwise prints its
    // session. "none" in the output therefore means that the command ran with MORVALEN_SESSION
    // unset or empty.
    auto mismatch = Run({"run", "-o", "acme/shop", "php", "x.php"});
    EXPECT_EQ(mismatch.status, 0);
    EXPECT_EQ(
        mismatch.out,
        "ERROR: The API key configured in the PHP extension does not match the specified project. You can find "
        "set-up instructions for this project, including the API key, on https://morvalen.io/o/acme/shop/installation\n"
        "Skipping profiling, but executing command.\n"
        "session=none\n");
}

TEST_F(RunCommand, SudoWithoutPreserveEnvIsWarnedAbout) {
    // Stands in for the real sudo, so the test needs no privileges, and prints nothing, which
    // leaves the warning as the whole output.
    FakeProgram("sudo", "exit 0");
    // Compared byte for byte, spelling included, from the leading newline and the red colour code
    // to the reset, with no newline at the end.
    const std::string warning =
        "\n\033[31m[Morvalen] WARNING: sudo does not pass on the environment variable MORVALEN_SESSION required for "
        "activating the profiling to the command. You have to preserve the enviornment variables by passing -E or "
        "--preserve-env flag to sudo.\033[0m";
    // The flag counts only as an argument of its own: the combined -Eu still draws the warning,
    // while -E and --preserve-env silence it.
    for (const auto& [args, warned] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{"-u", "www-data", "php", "x.php"}, true},
             {{"-Eu", "www-data", "php", "x.php"}, true},
             {{"-E", "-u", "www-data", "php", "x.php"}, false},
             {{"--preserve-env", "-u", "www-data", "php", "x.php"}, false}}) {
        std::vector<std::string> command = {"run", "--sampling=0", "-o", "acme/shop", "sudo"};
        command.insert(command.end(), args.begin(), args.end());
        auto result = Run(command);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, warned ? warning : "") << ::testing::PrintToString(args);
    }
    // NO_COLOR: the same words without terminal codes.
    env.push_back("NO_COLOR=1");
    auto plain = Run({"run", "--sampling=0", "-o", "acme/shop", "sudo", "php", "x.php"});
    EXPECT_EQ(plain.out,
              "\n[Morvalen] WARNING: sudo does not pass on the environment variable MORVALEN_SESSION required "
              "for activating the profiling to the command. You have to preserve the enviornment variables "
              "by passing -E or --preserve-env flag to sudo.");
}

}  // namespace
}  // namespace morvalen::testing
