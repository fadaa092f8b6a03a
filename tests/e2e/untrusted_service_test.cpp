// A service (or whoever answers in its place) is trusted with the requests,
// never with more: its answer cannot move the token elsewhere, its silence
// cannot hold a command, and its texts cannot show the token.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

using standin::ScriptedAnswer;

// How a dripping server sends its body: `bytes` at a time, every `every`.
struct Drip {
    // With the defaults, 1 byte every 2 s gives 15 bytes in 30 s, half of the 30 bytes that the
    // client's stall message asks for.
    std::size_t bytes = 1;
    // Counted by dripTo in steps of 100 ms and rounded down, so 250 ms acts as 200 ms. It must be
    // at least 100 ms, since the step count is used as a divisor.
    std::chrono::milliseconds every{2000};
};

// Accepts connections on 127.0.0.1 and never says a word, or (dripping)
// starts an answer and then sends its body a few bytes at a time.
class SilentServer {
public:
    // The port stays zero in the zeroed address, so the kernel picks a free one and getsockname
    // writes it back for BaseUrl. The listener is ready before the thread starts, so a client may
    // connect as soon as the constructor returns.
    explicit SilentServer(std::optional<Drip> drip = std::nullopt) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 64) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // This marks the test as failed without leaving the constructor, so the thread is
            // still started and the destructor has something to join.
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port_ = ntohs(address.sin_port);
        // The drip settings are captured by value because the thread outlives the constructor's
        // parameter.
        acceptor_ = std::thread([this, drip] {
            for (int fd; (fd = accept(listener_, nullptr, nullptr)) >= 0;) {
                const std::lock_guard lock(mutex_);
                // The descriptor is kept open on purpose: closing it would end the connection, and
                // the client would see that at once instead of silence.
                accepted_.push_back(fd);
                if (drip) drippers_.emplace_back([this, fd, drip] { dripTo(fd, *drip); });
            }
        });
    }
    // The order matters. The flag lets the drippers finish, and the shutdown wakes the blocked
    // accept. The acceptor is joined before drippers_ is walked, because it is the thread that
    // adds to that list. Descriptors are closed last, when no thread can still use their numbers.
    ~SilentServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);  // ends the accept loop
        acceptor_.join();
        for (auto& dripper : drippers_) dripper.join();
        close(listener_);
        for (const int fd : accepted_) close(fd);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    [[nodiscard]] std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Runs on a thread of its own for each connection and ends when a send fails or the server is
    // being destroyed. The body is an opening brace followed by spaces, so it stays the beginning
    // of valid JSON and gives a parser no early reason to reject it.
    void dripTo(int fd, Drip drip) {
        // The promised length is far out of reach: even at 2 bytes every 500 ms, 100000 bytes
        // would take 25000 s, so it is the client that has to give up.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
        // A client that gives up closes its side. MSG_NOSIGNAL turns the next send into an error
        // here, where SIGPIPE would by default end the whole test process.
        if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
        const std::string bytes(drip.bytes, ' ');
        // The default 2000 ms gives 20 ticks, and 500 ms gives 5.
        const auto ticks = drip.every / std::chrono::milliseconds(100);
        // Sleeping in short slices lets the thread notice stopping_ within about 100 ms, however
        // long the drip interval is. Counting from 1 puts the first drip a full interval after the
        // head.
        for (int tick = 1; !stopping_; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (tick % ticks == 0 && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destroying thread sets it while the drippers read it.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    // Owns the connections until the destructor closes them; the drippers only borrow the numbers.
    std::vector<int> accepted_;
    std::vector<std::thread> drippers_;
};

// Both values are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string settingsAnswer(const std::string& endpoint, const std::string& token) {
    return R"({"apps":{"acme/shop":{"organization":"acme","name":"shop","availableHosts":["shop.acme.test"],)"
           R"("signature":"s"}},"endpoint":")" +
           endpoint + R"(","token":")" + token + R"("})";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class UntrustedService : public ServiceFixture {
protected:
    // Built on each call, so it follows the address of the service in use at that time.
    [[nodiscard]] std::string PageUrl() const { return service->BaseUrl() + "/shop/cart"; }
};

TEST_F(UntrustedService, ASettingsAnswerNeverMovesTheTokenToAnotherHostOrToPlainHttp) {
    ServeOverHttps();
    standin::Service other(kToken, DefaultProjects());
    other.Start();
    // "localhost" is another host than 127.0.0.1 for the redirect rule.
    const std::string otherBase = other.BaseUrl();
    const std::string otherHost = "http://localhost:" + otherBase.substr(otherBase.rfind(':') + 1);

    // A redirect to another host: that host's answer speaks for itself only.
    service->Script("/apps/api/cli-settings",
                    ScriptedAnswer{307, "", "application/json", 0, otherHost + "/apps/api/cli-settings"});
    // This answer offers its own host and a different token. If either were believed, the checks
    // on the stored file below would fail.
    other.Script("/apps/api/cli-settings", ScriptedAnswer{200, settingsAnswer(otherHost, "stolen")});
    // Tracing goes into a copy, so the later runs with env are not traced.
    auto traced = env;
    traced.push_back("MORVALEN_DEBUG=api");
    auto imported = RunMorvalen({"import", kToken, "--endpoint", service->BaseUrl()}, traced);
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_TRUE(contains(imported.err,
                         "* ignored \"token\" and \"endpoint\" of the settings answer: the answer "
                         "came through a redirect that withheld the token\n"))
        << imported.err;
    const std::string stored = ReadFile(SettingsFile());
    EXPECT_TRUE(contains(stored, R"("token":")" + std::string(kToken) + "\"")) << stored;
    EXPECT_TRUE(contains(stored, R"("endpoint":")" + service->BaseUrl() + "\"")) << stored;
    EXPECT_TRUE(contains(stored, "acme/shop")) << stored;  // the projects are taken

    // An https service cannot send later requests to plain http, stored or not.
    service->Script("/apps/api/cli-settings", ScriptedAnswer{200, settingsAnswer(otherBase, kToken)});
    // This import names neither token nor endpoint, so it uses those stored by the first one. It
    // succeeds, but the plain http endpoint in the answer must not replace the https one.
    EXPECT_EQ(Run({"import"}).status, 0);
    EXPECT_TRUE(contains(ReadFile(SettingsFile()), R"("endpoint":")" + service->BaseUrl() + "\""));
    // The scripted answer is still in force. With both values in variables, this run tests the
    // same rule for an endpoint that is used at once and not read from the file.
    auto fromEnvironment = env;
    fromEnvironment.push_back(std::string("MORVALEN_TOKEN=") + kToken);
    fromEnvironment.push_back("MORVALEN_ENDPOINT=" + service->BaseUrl());
    auto profiled = RunMorvalen({"run", "--sampling=0", "acme/shop", "true"}, fromEnvironment);
    EXPECT_EQ(profiled.status, 0) << profiled.out << profiled.err;
    // The session request is the first one after the settings answer, so finding it here shows
    // that the run stayed with the https service.
    EXPECT_EQ(service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 1u);

    const auto seen = other.Requests();
    ASSERT_EQ(seen.size(), 1u);  // the redirected settings request, nothing after it
    for (const auto& request : seen) EXPECT_EQ(request.Header("Authorization"), "") << request.target;
}

// All commands wait at the same time, so the test takes about as long as the longest limit, 60 s.
// One after another, the five limits checked below would add up to 140 s: 30, 10, 10, 30 and 60.
TEST_F(UntrustedService, NoServiceHoldsACommand) {
    // Declared before the futures that depend on it. A future from std::async waits in its
    // destructor, and locals are destroyed in reverse order, so the commands end before their
    // server and environment go away.
    const SilentServer silent;
    auto towardsSilence = env;
    towardsSilence.push_back(std::string("MORVALEN_TOKEN=") + kToken);
    towardsSilence.push_back("MORVALEN_ENDPOINT=" + silent.BaseUrl());
    // The arguments are copied into the task because the caller's list is gone once this lambda
    // returns; the environment outlives the tasks and is shared by reference.
    auto run = [&towardsSilence](const std::vector<std::string>& args) {
        return std::async(std::launch::async, [args, &towardsSilence] { return RunMorvalen(args, towardsSilence); });
    };
    auto listed = run({"list"});
    auto failOpen = run({"run", "--fail-open", "acme/shop", "sh", "-c", "exit 7"});
    auto diagnosed = run({"doctor"});
    auto completed = run({"__complete", "event", "create", ""});
    const SilentServer dripping(Drip{});
    // Faster than the stall limit counts as stuck: only the request's own deadline cuts it.
    const SilentServer trickling(Drip{2, std::chrono::milliseconds(500)});
    auto towardsTrickle = env;
    towardsTrickle.push_back(std::string("MORVALEN_TOKEN=") + kToken);
    towardsTrickle.push_back("MORVALEN_ENDPOINT=" + trickling.BaseUrl());
    auto trickled = std::async(std::launch::async, [&towardsTrickle] { return RunMorvalen({"list"}, towardsTrickle); });
    auto towardsDrip = env;
    towardsDrip.push_back(std::string("MORVALEN_TOKEN=") + kToken);
    towardsDrip.push_back("MORVALEN_ENDPOINT=" + dripping.BaseUrl());
    auto dripped = std::async(std::launch::async, [&towardsDrip] { return RunMorvalen({"list"}, towardsDrip); });

    const std::string settingsUrl = "\"" + silent.BaseUrl() + "/apps/api/cli-settings\": ";
    const auto list = listed.get();
    EXPECT_EQ(list.status, 10);
    EXPECT_TRUE(contains(list.err, "Post " + settingsUrl + "no data from the service for 30 s")) << list.err;
    const auto job = failOpen.get();
    // Status 7 is the shell's own, so the command did run after the shorter 10 s limit that
    // applies with --fail-open.
    EXPECT_EQ(job.status, 7);
    EXPECT_TRUE(contains(
        job.err, "[Morvalen] Profiling skipped: Post " + settingsUrl + "no answer from the service within 10 s"))
        << job.err;
    const auto doctor = diagnosed.get();
    EXPECT_EQ(doctor.status, 1);
    EXPECT_TRUE(contains(doctor.out, "[FAIL] service: ")) << doctor.out;
    EXPECT_TRUE(contains(doctor.out, "no answer from the service within 10 s")) << doctor.out;
    EXPECT_EQ(completed.get().out, ":4\n");  // no names
    // The head and a few bytes did arrive, so this is reported as too little data and not as no
    // data, the text for the mute server.
    const auto drip = dripped.get();
    EXPECT_EQ(drip.status, 10);
    EXPECT_TRUE(contains(drip.err, "Post \"" + dripping.BaseUrl() +
                                       "/apps/api/cli-settings\": fewer than 30 bytes from the service in 30 s"))
        << drip.err;
    // At 2 bytes every 500 ms, 30 s bring about 120 bytes, well above the 30 that count as
    // stalled, so only the 60 s limit on the whole request can end it.
    const auto trickle = trickled.get();
    EXPECT_EQ(trickle.status, 10);
    EXPECT_TRUE(contains(trickle.err, "Post \"" + trickling.BaseUrl() +
                                          "/apps/api/cli-settings\": no answer from the service within 60 s"))
        << trickle.err;
}

TEST_F(UntrustedService, AHangingSessionOrSummaryRequestCostsTheProfileNeverTheCommand) {
    ImportSettings();
    // The 12 s delay is longer than the 10 s limit, so the answer always comes too late for the
    // runs below.
    service->Script("/apps/api/acme/shop/cli-profiling-hash", ScriptedAnswer{200, "{}", "application/json", 12'000});
    auto failOpen = std::async(std::launch::async, [this] {
        return Run({"run", "--fail-open", "acme/shop", "sh", "-c", "exit 7"});
    });
    // A series asks once: the later runs would wait out the same limit.
    auto series = std::async(std::launch::async, [this] {
        return Run({"run", "--fail-open", "--samples", "4", "acme/shop", "true"});
    });
    // A second service is needed because the first one delays its session answers. Here the
    // session comes normally and only the summary is late: 8 s against a limit of 5 s.
    standin::Service slowSummaries(kToken, DefaultProjects());
    slowSummaries.Start();
    slowSummaries.Script("/apps/api/acme/shop/cli-traces", ScriptedAnswer{200, "{}", "application/json", 8'000});
    // A copy leaves env alone while the two runs above are still in flight.
    auto summaryEnv = env;
    summaryEnv.push_back(std::string("MORVALEN_TOKEN=") + kToken);
    summaryEnv.push_back("MORVALEN_ENDPOINT=" + slowSummaries.BaseUrl());
    const auto profiled = RunMorvalen(
        {"run", "acme/shop", "curl", "-s", "-o", "/dev/null", slowSummaries.BaseUrl() + "/shop/cart"}, summaryEnv);
    // The profiled command succeeded, so the late summary must not change the exit status; the
    // output still goes on to the trace link.
    EXPECT_EQ(profiled.status, 0) << profiled.err;
    EXPECT_TRUE(contains(profiled.out,
                         "/apps/api/acme/shop/cli-traces\": no answer from the service within 5 s\n"
                         "[Morvalen] See your trace at "))
        << profiled.out;

    const auto job = failOpen.get();
    // The timeout is reported, yet the status is the one the wrapped shell chose.
    EXPECT_EQ(job.status, 7);
    EXPECT_TRUE(contains(job.out, "ERROR while generating profiling token: Post \"" + service->BaseUrl() +
                                      "/apps/api/acme/shop/cli-profiling-hash\": no answer from the service within "
                                      "10 s\nSkipping profiling, but executing command.\n"))
        << job.out;
    const auto gate = series.get();
    EXPECT_EQ(gate.status, 0) << gate.err;
    EXPECT_TRUE(contains(gate.out,
                         "[Morvalen] The service did not answer in time: the later runs of this series "
                         "run unprofiled, without asking it again.\n"))
        << gate.out;
    // The series gives up after its first unanswered request. Had it asked again for its later
    // runs, the count would be above two.
    EXPECT_EQ(service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 2u);  // this one's and the job's
}

TEST_F(UntrustedService, TheTokenNeverShowsInWhatTheServiceSays) {
    ImportSettings();
    // The token sits inside an ordinary error text, as a service would send it when quoting the
    // request back.
    const std::string echo = std::string("Invalid CLI token ") + kToken;
    struct Case {
        std::string path;
        ScriptedAnswer answer;
        std::vector<std::string> args;
        int status;
    };
    // Each entry puts the token in a text the tool prints: error messages under different keys, a
    // project name, and the transaction and URL of a trace. The expected status is the usual one
    // for that outcome, such as 7 from the wrapped shell when the session is refused.
    const std::vector<Case> cases = {
        {"/apps/api/cli-settings", {401, R"({"error":")" + echo + "\"}"}, {"list"}, 10},
        {"/apps/api/cli-settings",
         {401, R"({"msg":")" + echo + "\"}"},
         {"import", kToken, "--endpoint", service->BaseUrl()},
         2},
        {"/apps/api/cli-settings", {200, R"({"apps":{"acme/)" + std::string(kToken) + R"(":{}}})"}, {"list"}, 0},
        {"/apps/api/acme/shop/events",
         {400, R"({"msg":")" + echo + "\"}"},
         {"event", "create", "acme/shop", "r", "t"},
         1},
        {"/apps/api/acme/shop/tracepoint-rule",
         {400, R"({"msg":")" + echo + "\"}"},
         {"tracepoint", "create", "acme/shop", "search"},
         1},
        {"/apps/api/acme/shop/cli-profiling-hash",
         {429, R"({"message":")" + echo + "\"}"},
         {"run", "acme/shop", "sh", "-c", "exit 7"},
         7},
        {"/apps/api/acme/shop/cli-traces",
         {200, R"({"traces":[{"transaction":")" + echo + R"(","wallTime":5,"url":"https://x.test/)" + kToken +
                   R"(","id":"t1"}]})"},
         {"run", "acme/shop", "curl", "-s", "-o", "/dev/null", PageUrl()},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.args[0]);
        service->Script(c.path, c.answer);
        const auto result = Run(c.args);
        // The script is removed before the next case. Otherwise the 401 for the settings would
        // also stop the event, tracepoint and run cases, which depend on that path.
        service->Unscript(c.path);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_FALSE(contains(result.out + result.err, kToken)) << result.out << result.err;
        // The mask must be present too: it proves that the service's text was shown with the token
        // replaced, where a command that printed nothing would pass the check above.
        EXPECT_TRUE(contains(result.out + result.err, "****")) << result.out << result.err;
    }
}

TEST_F(UntrustedService, AnAnswerThatIsNotATracepointAnswerCreatedNothing) {
    ImportSettings();
    // The status is a plain 200, so only the body can tell the tool that nothing was created.
    service->Script("/apps/api/acme/shop/tracepoint-rule", ScriptedAnswer{200, "<html>oops</html>", "text/html"});
    const auto result = Run({"tracepoint", "create", "acme/shop", "search"});
    EXPECT_EQ(result.status, 1);
    // Nothing on standard output means that no success was announced before the body was found
    // unusable.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(
        result.err.starts_with("Error: Invalid JSON returned from 'Create Tracepoint' endpoint: <html>oops</html>\n"))
        << result.err;
}

// A misbehaving service as the demo and the benchmarks script it from a file:
// the answers of a path in order, the last repeating.
TEST_F(UntrustedService, AScriptFileAnswersInOrder) {
    ImportSettings();
    // The two bodies show both accepted forms: a JSON value written in place, and a string that
    // already holds the text to send.
    auto script = standin::ReadScript(R"({"/apps/api/acme/shop/events":[)"
                                      R"({"status":400,"body":{"msg":"first"}},)"
                                      R"({"status":400,"body":"{\"msg\":\"second\"}","delayMs":1}]})");
    // This has to stop the test, because the next line dereferences the result.
    ASSERT_TRUE(script) << script.error();
    // The answers are moved out through the non-const reference, so the parsed script is spent
    // after this loop.
    for (auto& [path, answers] : *script) service->ScriptInOrder(path, std::move(answers));
    // Three requests meet two answers, so the third one shows the last answer repeating.
    for (const std::string expected : {"first", "second", "second"}) {
        const auto refused = Run({"event", "create", "acme/shop", "release", "v1"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(expected), std::string::npos) << refused.err;
    }
    // Each text is valid JSON of the wrong shape: an array at the top, a key without a leading
    // slash, an empty list of answers, a status given as text, and 42, which is no HTTP status.
    for (const std::string bad :
         {"[]", R"({"x":[{}]})", R"({"/x":[]})", R"({"/x":[{"status":"200"}]})", R"({"/x":[{"status":42}]})"}) {
        EXPECT_FALSE(standin::ReadScript(bad)) << bad;
    }
}

}  // namespace
}  // namespace morvalen::testing
