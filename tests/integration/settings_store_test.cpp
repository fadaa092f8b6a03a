// The settings directory and its two files, with the refresh going to the
// stand-in service.
#include "profiler/settings.hpp"
#include "profiler/run_history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/service_fixture.hpp"
#include "utils/json.hpp"

namespace morvalen::profiler {
namespace {

namespace fs = std::filesystem;
using testing::kToken;
using testing::ReadFile;
using testing::WriteFile;

// Tests differ mainly in the environment they hand to the store. The client's environment is kept
// apart from the store's, so a variable given to StoreWith does not reach `http`; a test that
// wants a proxy builds its own client from storeEnv.
class Store : public testing::ServiceFixture {
protected:
    // Assigns over the single storeEnv, so a test is done with one store before it asks for the
    // next. Stores used at the same time need environments of their own, as the threads in
    // ConcurrentRecordingsKeepEveryEntry have.
    SettingsStore StoreWith(std::vector<std::string> entries) {
        storeEnv = utils::Environment(std::move(entries));
        return SettingsStore(storeEnv, backend);
    }
    // The slash binds tighter than the plus: the scratch path is joined first, then appended to
    // the variable name. The directory is not made here, so each test decides whether it exists.
    SettingsStore DefaultStore() { return StoreWith({"MORVALEN_SETTINGS_DIR=" + scratch / "settings"}); }

    utils::Environment storeEnv;
    // Members are built in the order of their declaration: `http` takes clientEnv and `backend`
    // takes `http`, so neither may move above what it is built from.
    utils::Environment clientEnv;
    utils::HttpClient http{clientEnv, "morvalen/test"};
    BackendClient backend{http};
};

TEST_F(Store, SettingsDirectoryComesFromTheEnvironmentOrTheHome) {
    // A relative value comes back as given, not made absolute.
    EXPECT_EQ(StoreWith({"MORVALEN_SETTINGS_DIR=relative/dir"}).SettingsDir().value(), "relative/dir");
    // An empty variable counts as unset and falls through to the home. The check below covers the
    // end of the path alone, so it does not settle which home directory was used.
    auto fromHome = StoreWith({"MORVALEN_SETTINGS_DIR=", "HOME=/nowhere"}).SettingsDir();
    ASSERT_TRUE(fromHome);
    EXPECT_TRUE(fromHome->ends_with("/.morvalen")) << *fromHome;
}

// Each stage gets one step further on the same directory: no directory, no file in it, a blank
// token, a token the service refuses, and one it accepts.
TEST_F(Store, LoadingFailsStepByStep) {
    auto store = DefaultStore();
    EXPECT_FALSE(store.HasSettings());
    EXPECT_EQ(store.FetchSettings().error.value_or(""), "Cannot find settings file");

    fs::create_directories(scratch / "settings");
    // The directory alone satisfies HasSettings. With settings.json still absent, the load fails
    // the way parsing an empty text does.
    EXPECT_TRUE(store.HasSettings());
    EXPECT_EQ(store.FetchSettings().error.value_or(""), "unexpected end of JSON input");

    WriteSettings(R"({"token":"","apps":null,"endpoint":")" + service->BaseUrl() + "\"}");
    EXPECT_EQ(store.FetchSettings().error.value_or(""), "No valid token found in settings, please re-import settings");
    EXPECT_TRUE(service->Requests().empty());

    WriteSettings(R"({"token":"stale","endpoint":")" + service->BaseUrl() + "\"}");
    auto refused = store.FetchSettings();
    EXPECT_EQ(refused.error.value_or(""), "The settings request failed with status code 401: Invalid CLI token");
    // A failed refresh still hands back what was read from the file, next to the error.
    EXPECT_EQ(refused.value.Token, "stale");

    // The stored list names just old/one. Had it been kept or merged with the answer, that name
    // would appear in ProjectNames below.
    WriteSettings(R"({"token":")" + std::string(kToken) + R"(","apps":{"old/one":{}},"endpoint":")" +
                  service->BaseUrl() + "\"}");
    auto loaded = store.FetchSettings();
    ASSERT_FALSE(loaded.error) << *loaded.error;
    EXPECT_EQ(loaded.value.ProjectNames(), (std::vector<std::string>{"acme/blog", "acme/shop"}));  // the service's list
}

TEST_F(Store, ATokenWithAControlCharacterIsNeverSent) {
    auto store = DefaultStore();
    // The length 3 is needed for the token with the NUL in it: without it the string would end at
    // the NUL and be the harmless token "t".
    for (const std::string& token :
         std::vector<std::string>{"tok\r\nX-Injected: yes", "tok\nen", std::string("t\0k", 3), "t\x1bk", "t\x7fk"}) {
        // Written through the JSON encoder, so the control characters are escaped and the file
        // parses. The load then fails on the token itself and not on the syntax.
        WriteSettings(utils::json::Write(utils::json::EncodeValue(Settings{token, std::nullopt, service->BaseUrl()})));
        EXPECT_EQ(store.FetchSettings().error.value_or(""),
                  "Invalid token found in settings: the token holds a control character, please re-import settings");
    }
    EXPECT_TRUE(service->Requests().empty());
}

TEST_F(Store, AFileWhereTheDirectoryShouldBeCountsAsSettings) {
    WriteFile(scratch / "settings", "not a directory");
    auto store = DefaultStore();
    // HasSettings asks whether something exists at the path, not whether it is a directory.
    // Reading settings.json below a plain file then counts as reading nothing, while saving there
    // reports the system's error.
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
    // The fixture's own client was built from clientEnv and knows no proxy, so this test needs a
    // client made from the environment that names one.
    utils::HttpClient proxiedHttp(storeEnv, "morvalen/test");
    BackendClient proxiedBackend(proxiedHttp);
    auto loaded = SettingsStore(storeEnv, proxiedBackend).FetchSettings();
    ASSERT_TRUE(loaded.error);
    EXPECT_TRUE(loaded.error->starts_with("Post \"https://morvalen.io/apps/api/cli-settings\": ")) << *loaded.error;
    // The default is filled in before the request goes out, so it is there even though the request
    // failed.
    EXPECT_EQ(loaded.value.EndpointBase, "https://morvalen.io");
}

TEST_F(Store, TokenFromTheEnvironmentNeedsNoSettingsFile) {
    const std::string dir = scratch / "settings";
    auto store = StoreWith({"MORVALEN_SETTINGS_DIR=" + dir, "MORVALEN_TOKEN=" + std::string(kToken),
                            "MORVALEN_ENDPOINT=" + service->BaseUrl()});
    // With the variable set, the source is the variable's name; without it, it is the path of the
    // settings file, as OnlyANonEmptyTokenVariableCounts shows.
    EXPECT_EQ(store.TokenSource(), "MORVALEN_TOKEN");
    auto loaded = store.FetchSettings();
    ASSERT_FALSE(loaded.error) << *loaded.error;
    EXPECT_EQ(loaded.value.ProjectNames(), (std::vector<std::string>{"acme/blog", "acme/shop"}));
    EXPECT_EQ(loaded.value.EndpointBase, service->BaseUrl());
    EXPECT_EQ(service->Requests().at(0).Header("Authorization"), std::string("Bearer ") + kToken);
    // Fetching with both variables set writes nothing, not even the directory. The recording part
    // below relies on this to see the directory being made.
    EXPECT_FALSE(fs::exists(dir));

    // The run history is still kept, in a private directory made for it.
    ASSERT_TRUE(RunHistoryFile(store).Reset());
    EXPECT_EQ(ReadFile(HistoryFile()), "{}");
    EXPECT_EQ(testing::FileMode(dir), 0700u);
    // Making the directory for the history must not bring the token from the environment onto the
    // disk.
    EXPECT_FALSE(fs::exists(SettingsFile()));
}

TEST_F(Store, EndpointComesFromTheVariableThenTheSettingsFileThenTheDefault) {
    const std::string dir = "MORVALEN_SETTINGS_DIR=" + scratch / "settings";
    const std::string token = "MORVALEN_TOKEN=" + std::string(kToken);
    // The stored token is one the service refuses, so a successful load below shows that the
    // variable's token was sent to the stored endpoint.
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
    // Two ways of having no usable token in the environment: the variable is empty, or just the
    // endpoint is set. Both leave the settings file as the source, and there is none.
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
    // The two variables are dropped and the rest keeps its order. MORVALEN_APIKEY has to pass,
    // since the PHP probe reads the key from it.
    EXPECT_EQ(ChildEnvironment(tool).Entries(), (std::vector<std::string>{"PATH=/bin", "MORVALEN_APIKEY=key"}));
}

TEST_F(Store, SaveCreatesAPrivateDirectoryAndFile) {
    auto store = DefaultStore();
    ASSERT_TRUE(store.Save(Settings{"t", std::nullopt, "https://e.test"}));
    // The exact text is compared, so the order of the members and the explicit null for an absent
    // list are part of the file's format.
    EXPECT_EQ(ReadFile(SettingsFile()), R"({"token":"t","apps":null,"endpoint":"https://e.test"})");
    EXPECT_EQ(testing::FileMode(scratch / "settings"), 0700u);
    EXPECT_EQ(testing::FileMode(SettingsFile()), 0600u);
    // It holds the token: an existing file made readable to others becomes private again.
    fs::permissions(SettingsFile(), fs::perms(0644));
    ASSERT_TRUE(store.Save(Settings{"t", std::nullopt, "https://e.test"}));
    EXPECT_EQ(testing::FileMode(SettingsFile()), 0600u);

    // Save makes the settings directory but not its parents. With `missing` absent nothing is
    // created, and the error comes from opening the file.
    auto nested = StoreWith({"MORVALEN_SETTINGS_DIR=" + scratch / "missing/parent"});
    auto failed = nested.Save(Settings{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "open " + scratch / "missing/parent/settings.json" + ": no such file or directory");
}

// A recorded trace of transaction `name` with total `ms`, recorded at `at`.
RecordedTrace Recorded(const std::string& name, std::int64_t ms, const std::string& at) {
    // The id is the name followed by the total, so Recorded("t", 5, at) has the id "t5". Traces
    // that differ in their total thus differ in their id too.
    return {Trace{name, ms, "u", std::nullopt, name + std::to_string(ms)}, at};
}

// Keeps the order of the traces, so a comparison with its result also checks how the history is
// sorted.
std::vector<std::int64_t> Totals(const std::vector<RecordedTrace>& traces) {
    std::vector<std::int64_t> totals;
    for (const auto& trace : traces) totals.push_back(trace.WallTime);
    return totals;
}

TEST_F(Store, TheHistoryReaderChangesNothingAndTheRepairingOneSaysSo) {
    auto store = DefaultStore();
    EXPECT_EQ(RunHistoryFile(store).Read().state, HistoryState::Sound);  // missing
    EXPECT_TRUE(RunHistoryFile(store).ReadRepairing().empty());
    fs::create_directories(scratch / "settings");
    struct Case {
        std::string content;
        HistoryState state;
        std::size_t traces;  // of a/b, as read
    };
    // In the last case a/b keeps x and y and loses the entry with the text wallTime and the bare
    // 7, hence 2 traces; c/d is no list at all. One bad entry makes the state SomeMalformed, while
    // text that does not parse or is no object is Malformed as a whole.
    const std::vector<Case> cases = {
        {"null", HistoryState::Sound, 0},
        {"{}", HistoryState::Sound, 0},
        {R"({"acme/shop":[{"id":"a"})", HistoryState::Malformed, 0},  // cut short
        {"[]", HistoryState::Malformed, 0},
        {"\"text\"", HistoryState::Malformed, 0},
        // One wrong entry hides none of the others.
        {R"({"a/b":[{"id":"x"},{"wallTime":"slow"},7,{"id":"y"}],"c/d":5})", HistoryState::SomeMalformed, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        WriteFile(HistoryFile(), c.content);
        const HistoryReading reading = RunHistoryFile(store).Read();
        EXPECT_EQ(reading.state, c.state);
        // A problem is reported exactly when the state is not Sound.
        EXPECT_EQ(reading.state == HistoryState::Sound, reading.problem.empty()) << reading.problem;
        EXPECT_EQ(reading.history.contains("a/b") ? reading.history.at("a/b").size() : 0u, c.traces);
        EXPECT_EQ(RunHistoryFile(store).Read().history.size(), reading.history.size());
        EXPECT_EQ(ReadFile(HistoryFile()), c.content);  // never changed by reading
        // The repairing reader keeps what it could read and deletes a malformed file.
        EXPECT_EQ(RunHistoryFile(store).ReadRepairing().size(), reading.history.size());
        // SomeMalformed leads to deletion just as Malformed does. What was readable survives in
        // the returned history alone, so a caller that wants to keep it has to write it again.
        EXPECT_EQ(fs::exists(HistoryFile()), c.state == HistoryState::Sound);
    }
    WriteFile(HistoryFile(), R"({"a/b":[{"id":"x"},{"wallTime":"slow"}]})");
    EXPECT_EQ(RunHistoryFile(store).Read().skipped, 1u);
    // A file that cannot be read is no malformed one: even the repairing reader leaves it.
    fs::remove(HistoryFile());
    // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever does
    // here: a reader that opened it that way would hang the test.
    ASSERT_EQ(mkfifo(HistoryFile().c_str(), 0600), 0);
    EXPECT_EQ(RunHistoryFile(store).Read().state, HistoryState::Unreadable);
    EXPECT_TRUE(RunHistoryFile(store).ReadRepairing().empty());
    EXPECT_TRUE(fs::is_fifo(HistoryFile()));
}

// Older files have entries without a date: they follow the dated ones and
// are written again as they were read.
TEST_F(Store, RecordingMergesWithTheStoredHistoryNewestFirstByParsedTime) {
    auto store = DefaultStore();
    fs::create_directories(scratch / "settings");
    // Four kinds of entry are stored: one without a date, one with a date, one that cannot be
    // read, and one of another project whose date is not a time.
    WriteFile(HistoryFile(), R"({"acme/shop":[{"transaction":"t","wallTime":4,"id":"old"},)"
                             R"({"transaction":"t","wallTime":1,"recordedAt":"2026-12-16T09:00:00Z"},)"
                             R"({"wallTime":"bad"}],"other/p":[{"wallTime":9,"recordedAt":"x"}]})");
    // 10:00+05:00 is 05:00Z: older than 09:00Z although it sorts after it as text.
    ASSERT_TRUE(RunHistoryFile(store).Record(
        "acme/shop", {Recorded("t", 2, "2026-12-16T10:00:00+05:00"), Recorded("t", 3, "2026-12-16T09:30:00.5Z")}));
    const auto history = RunHistoryFile(store).Read().history;
    // As UTC the times are 09:30:00.5 for 3, 09:00 for 1 and 05:00 for 2; 4 has no date and comes
    // last.
    EXPECT_EQ(Totals(history.at("acme/shop")), (std::vector<std::int64_t>{3, 1, 2, 4}));
    EXPECT_EQ(Totals(history.at("other/p")), (std::vector<std::int64_t>{9}));
    EXPECT_EQ(RunHistoryFile(store).Read().state, HistoryState::Sound);  // the malformed entry is gone
    // Fields the old entry lacked are written with their empty values, but no recordedAt is made
    // up for it.
    EXPECT_NE(ReadFile(HistoryFile()).find(R"({"transaction":"t","wallTime":4,"url":"","layers":null,"id":"old"})"),
              std::string::npos);

    // Traces of one time: the later run first, and within a run the last made first.
    ASSERT_TRUE(RunHistoryFile(store).Record(
        "acme/shop", {Recorded("t", 5, "2026-12-16T09:30:00.5Z"), Recorded("t", 6, "2026-12-16T09:30:00.5Z")}));
    // 6 was made after 5 in the same run, and both are newer than 3, which has the same time but
    // came from an earlier run.
    EXPECT_EQ(Totals(RunHistoryFile(store).Read().history.at("acme/shop")),
              (std::vector<std::int64_t>{6, 5, 3, 1, 2, 4}));
}

TEST_F(Store, RecordingKeepsTheNewestHundredAndMasksEverySecretItKnows) {
    const std::string envToken = "env-token-abcdefgh";
    auto store = StoreWith({"MORVALEN_SETTINGS_DIR=" + scratch / "settings", "MORVALEN_TOKEN=" + envToken});
    WriteSettings(R"({"token":")" + std::string(kToken) + R"("})");
    std::vector<RecordedTrace> traces;
    // All 250 share one time, so the later-made ones come first: 249 leads, and the newest hundred
    // end at 150. The last trace, which gets the secrets below, is therefore sure to be kept.
    for (int i = 0; i < 250; ++i) traces.push_back(Recorded("t", i, "2026-12-16T09:00:00Z"));
    traces.back().Transaction = "GET /?t=" + envToken;
    traces.back().Url = std::string("https://x.test/") + kToken;
    traces.back().Layers = std::map<std::string, std::int64_t>{{std::string("sql ") + kToken, 3}};
    ASSERT_TRUE(RunHistoryFile(store).Record("acme/" + envToken, traces));
    const std::string file = ReadFile(HistoryFile());
    EXPECT_EQ(testing::FileMode(HistoryFile()), 0600u);
    EXPECT_EQ(file.find(envToken), std::string::npos) << file;
    EXPECT_EQ(file.find(kToken), std::string::npos) << file;
    const auto kept = RunHistoryFile(store).Read().history.at("acme/****");
    ASSERT_EQ(kept.size(), kHistoryPerProject);
    EXPECT_EQ(kept.front().WallTime, 249);
    EXPECT_EQ(kept.back().WallTime, 150);
    EXPECT_EQ(kept.front().Transaction, "GET /?t=****");
    EXPECT_EQ(kept.front().Url, "https://x.test/****");
    EXPECT_TRUE(kept.front().Layers->contains("sql ****"));
    EXPECT_EQ(store.KnownSecrets(StoredToken::Read), (std::vector<std::string>{kToken, envToken}));
    // Without StoredToken::Read the token in the file is left out, even though the call before has
    // just read it.
    EXPECT_EQ(store.KnownSecrets(), (std::vector<std::string>{envToken}));

    ASSERT_TRUE(RunHistoryFile(store).Reset());
    EXPECT_EQ(ReadFile(HistoryFile()), "{}");
}

// Each store reads, merges and replaces under the lock: none of the
// concurrent recordings is lost, whoever writes last.
TEST_F(Store, ConcurrentRecordingsKeepEveryEntry) {
    fs::create_directories(scratch / "settings");
    constexpr int kWriters = 8;
    // 8 writers with 10 rounds make 80 entries, below the hundred kept for a project. With 13
    // rounds there would be 104, and some would be dropped by the limit and not by a lost update.
    constexpr int kRounds = 10;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // `w` is captured by value because the loop goes on changing it while the threads run.
        // Each thread has its own environment and store, so the threads meet at the files, as
        // separate processes would.
        writers.emplace_back([this, w] {
            utils::Environment writerEnv({"MORVALEN_SETTINGS_DIR=" + scratch / "settings"});
            SettingsStore store(writerEnv, backend);
            for (int r = 0; r < kRounds; ++r)
                EXPECT_TRUE(
                    RunHistoryFile(store).Record("acme/shop", {Recorded("t", w * 100 + r, "2026-12-16T09:00:00Z")}));
        });
    }
    for (auto& writer : writers) writer.join();
    auto totals = Totals(RunHistoryFile(DefaultStore()).Read().history.at("acme/shop"));
    // Which writer comes first depends on the scheduling, so the totals are sorted before
    // comparing. `expected` is ascending as built: writer 3 in round 7 gives 307, below writer 4's
    // first, 400.
    std::sort(totals.begin(), totals.end());
    std::vector<std::int64_t> expected;
    for (int w = 0; w < kWriters; ++w) {
        for (int r = 0; r < kRounds; ++r) expected.push_back(w * 100 + r);
    }
    EXPECT_EQ(totals, expected);
    // The lock file stays behind after the last writer is done.
    EXPECT_TRUE(fs::exists(scratch / "settings/run-history.json.lock"));
}

// A FIFO in place of settings.json says what it is instead of failing as empty JSON.
TEST_F(Store, ASettingsFileThatIsNoRegularFileSaysSo) {
    fs::create_directories(scratch / "settings");
    // The directory has to exist before the FIFO can be made in it, and the assertion stops the
    // test if it could not be made.
    ASSERT_EQ(mkfifo(SettingsFile().c_str(), 0600), 0);
    EXPECT_EQ(DefaultStore().ReadStoredSettings().error.value_or(""),
              "open " + SettingsFile() + ": not a regular file");
}

}  // namespace
}  // namespace morvalen::profiler
