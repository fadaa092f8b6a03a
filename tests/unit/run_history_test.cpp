// The run history: its lenient reader, the merge, and the file with its lock.
#include "profiler/run_history.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/cli_runner.hpp"
#include "utils/files.hpp"
#include "utils/http_client.hpp"
#include "utils/json.hpp"

namespace morvalen::profiler {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;
using namespace std::chrono_literals;

// 2026-12-16T12:00:00Z, the "now" of every case.
const CalendarTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 12h;

RecordedTrace Entry(const std::string& id, std::optional<std::int64_t> total, const std::string& at) {
    return {.Transaction = "t", .WallTime = total, .Id = id, .RecordedAt = at};
}

std::vector<std::string> Ids(const std::vector<RecordedTrace>& traces) {
    std::vector<std::string> ids;
    for (const auto& trace : traces) ids.push_back(trace.Id);
    return ids;
}

// Each entry reads on its own: a wrong type costs that entry, a figure that is
// no measurement reads as missing, a whole decimal as the integer.
TEST(RunHistoryReader, ReadsEachEntryOnItsOwn) {
    struct Case {
        std::string entry;
        std::optional<std::int64_t> wallTime;  // of the entry, when it reads
        bool reads;
    };
    const std::vector<Case> cases = {
        {R"({"id":"x","wallTime":100})", 100, true},
        {R"({"id":"x","wallTime":100.0})", 100, true},
        {R"({"id":"x","wallTime":1e3})", 1000, true},
        {R"({"id":"x","WALLTIME":7})", 7, true},
        {R"({"id":"x","wallTime":1.5})", std::nullopt, true},
        {R"({"id":"x","wallTime":"100"})", std::nullopt, true},
        {R"({"id":"x","wallTime":null})", std::nullopt, true},
        {R"({"id":"x","wallTime":-1})", std::nullopt, true},
        {R"({"id":"x","wallTime":9223372036854775807})", std::nullopt, true},
        {R"({"id":"x","wallTime":1000000001})", std::nullopt, true},
        {R"({"id":"x"})", std::nullopt, true},
        {R"({"id":"x","wallTime":5,"exitStatus":0.0})", 5, true},
        {R"({"id":"x","wallTime":5,"exitStatus":"zero"})", std::nullopt, false},
        {R"({"id":"x","wallTime":5,"layers":[1]})", std::nullopt, false},
        {R"({"id":7,"wallTime":5})", std::nullopt, false},
        {"7", std::nullopt, false},
        {"null", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const HistoryReading reading =
            ReadHistoryText(R"({"a/b":[{"id":"before","wallTime":1},)" + c.entry + R"(],"c/d":{"id":"y"}})");
        EXPECT_EQ(reading.state, HistoryState::SomeMalformed);  // c/d is no list
        EXPECT_EQ(reading.skipped, c.reads ? 1u : 2u);
        const auto& traces = reading.history.at("a/b");
        ASSERT_EQ(traces.size(), c.reads ? 2u : 1u);
        EXPECT_EQ(traces.front().WallTime, 1);
        if (c.reads) {
            EXPECT_EQ(traces.back().WallTime, c.wallTime);
        }
    }
    // Layers keep their measurements only.
    const auto layers =
        ReadHistoryText(R"({"a/b":[{"layers":{"sql":3,"php":-1,"io":2.0,"x":"1"}}]})").history.at("a/b").at(0).Layers;
    EXPECT_EQ(layers, (std::map<std::string, std::int64_t>{{"io", 2}, {"sql", 3}}));
    // Not a history at all.
    for (const std::string text : {"[1]", R"({"a/b":[)", "\"x\"", "{\"a\":[]}\x01"}) {
        EXPECT_EQ(ReadHistoryText(text).state, HistoryState::Malformed) << text;
    }
    EXPECT_EQ(ReadHistoryText("null").state, HistoryState::Sound);
}

// Newest first by parsed time; an entry dated far ahead sorts as undated.
TEST(RunHistoryMerge, HoldsEveryEntryNewestFirstAndMasksEveryText) {
    RunHistory history{
        {"acme/shop",
         {Entry("future", 1, "2027-01-01T00:00:00Z"), Entry("old", 2, "2026-12-16T09:00:00Z"),
          Entry("undated", std::nullopt, ""), Entry("east", 3, "2026-12-16T13:00:00+05:00"),
          Entry("soon", 4, "2026-12-16T20:00:00Z")}},
        {"other/p", {Entry("o", 9, "2026-12-15T00:00:00Z")}},
    };
    history["other/p"][0].Budget = "passed secret-1";
    history["other/p"][0].Series = "secret-1";
    // A run of two traces of one time: the last made first.
    MergeRun(history, "acme/shop", {Entry("run1", 5, "2026-12-16T11:00:00Z"), Entry("run2", 6, "2026-12-16T11:00:00Z")},
             kNow, {"secret-1"});
    EXPECT_EQ(Ids(history.at("acme/shop")),
              (std::vector<std::string>{"soon", "run2", "run1", "old", "east", "future", "undated"}));
    EXPECT_EQ(history.at("other/p")[0].Budget, "passed ****");
    EXPECT_EQ(history.at("other/p")[0].Series, "****");
    EXPECT_TRUE(DatedAhead(history.at("acme/shop")[5], kNow));
    EXPECT_FALSE(DatedAhead(history.at("acme/shop")[0], kNow));

    // A project of a secret name is recorded masked; each is cut to its newest hundred.
    std::vector<RecordedTrace> many;
    for (int i = 0; i < 150; ++i) many.push_back(Entry(std::to_string(i), i, "2026-12-16T10:00:00Z"));
    MergeRun(history, "acme/secret-1", many, kNow, {"secret-1"});
    const auto& kept = history.at("acme/****");
    ASSERT_EQ(kept.size(), kHistoryPerProject);
    EXPECT_EQ(kept.front().Id, "149");
    EXPECT_EQ(kept.back().Id, "50");
}

// What is recorded of a service's trace: measurements only, never a 0 for a non-figure.
TEST(RunHistoryMerge, RecordsOnlyMeasurements) {
    const Trace trace{"t", -1, "u", std::map<std::string, std::int64_t>{{"sql", 3}, {"big", INT64_MAX}}, "i"};
    const RecordedTrace entry = RecordedFrom(trace);
    EXPECT_EQ(entry.WallTime, std::nullopt);
    EXPECT_EQ(entry.Layers, (std::map<std::string, std::int64_t>{{"sql", 3}}));
    EXPECT_EQ(utils::json::Write(utils::json::EncodeValue(entry)),
              R"({"transaction":"t","url":"u","layers":{"sql":3},"id":"i"})");
    const RecordedTrace unmeasured = RecordedFrom({"t", 5, "u", std::nullopt, "i"}, false);
    EXPECT_EQ(unmeasured.WallTime, std::nullopt);
    EXPECT_EQ(RecordedFrom({"t", 5, "u", std::nullopt, "i"}).WallTime, 5);
}

class HistoryFile : public ::testing::Test {
protected:
    [[nodiscard]] std::string Dir() const { return scratch / "settings/nested"; }
    [[nodiscard]] std::string Path() const { return Dir() + "/" + kRunHistoryFile; }
    [[nodiscard]] std::string LockPath() const { return Dir() + "/" + kRunHistoryLockFile; }

    std::expected<RecordingNotes, std::string> Record(const std::string& id, const LockWait& wait = {},
                                                      HistoryReading* before = nullptr) {
        return file.Record("acme/shop", {Entry(id, 10, "2026-12-16T11:00:00Z")}, kNow, wait, before);
    }
    std::vector<std::string> Stored(const std::string& project = "acme/shop") {
        return Ids(file.Read().history[project]);
    }
    [[nodiscard]] std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Dir())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::ScratchDir scratch;
    utils::Environment env{{"MORVALEN_SETTINGS_DIR=" + scratch / "settings/nested"}};
    utils::Environment clientEnv;
    utils::HttpClient http{clientEnv, "morvalen/test"};
    BackendClient backend{http};
    SettingsStore settings{env, backend};
    RunHistoryFile file{settings};
};

// Hostile histories then a recording: every readable entry stays, the
// unreadable ones are counted, a file that is no history is kept aside.
TEST_F(HistoryFile, RecordingKeepsWhatReadsAndKeepsAsideWhatDoesNot) {
    // The directory is made with its missing parents.
    ASSERT_TRUE(Record("first"));
    EXPECT_EQ(testing::FileMode(scratch / "settings"), 0700u);
    EXPECT_EQ(testing::FileMode(Dir()), 0700u);

    WriteFile(Path(), R"({"acme/shop":[{"id":"a","wallTime":100.0},{"id":"b","exitStatus":"zero"},7,)"
                      R"({"id":"c","wallTime":"slow"}],"acme/blog":[{"id":"d","wallTime":3}],"x/y":5})");
    auto notes = Record("new");
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(notes->dropped, 3u);
    EXPECT_EQ(notes->droppedProblem, R"(json: cannot unmarshal string into field "exitStatus" of type int64)");
    EXPECT_TRUE(notes->keptAside.empty());
    EXPECT_EQ(Stored(), (std::vector<std::string>{"new", "a", "c"}));
    EXPECT_EQ(Stored("acme/blog"), (std::vector<std::string>{"d"}));
    const std::string written = ReadFile(Path());
    EXPECT_NE(written.find(R"({"transaction":"","wallTime":100,"url":"","layers":null,"id":"a"})"), std::string::npos);
    EXPECT_NE(written.find(R"({"transaction":"","url":"","layers":null,"id":"c"})"), std::string::npos) << written;

    for (const std::string& corrupt : {std::string(R"({"acme/shop":[{"id":"a")"), std::string("[1]")}) {
        SCOPED_TRACE(corrupt);
        fs::remove_all(Dir());
        fs::create_directories(Dir());
        WriteFile(Path(), corrupt, fs::perms(0644));
        notes = Record("new");
        ASSERT_TRUE(notes) << notes.error();
        const std::string aside = Path() + kCorruptSuffix + "20261216T120000Z";
        EXPECT_EQ(notes->keptAside, aside);
        EXPECT_EQ(ReadFile(aside), corrupt);
        EXPECT_EQ(testing::FileMode(aside), 0600u);
        EXPECT_EQ(Stored(), (std::vector<std::string>{"new"}));
        // A second in the same second keeps the first copy.
        WriteFile(Path(), "{");
        notes = Record("again");
        ASSERT_TRUE(notes);
        EXPECT_EQ(notes->keptAside, aside + "-1");
        EXPECT_EQ(ReadFile(aside), corrupt);
    }

    // Larger than the cap: kept aside unread.
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    WriteFile(Path(), "{");
    ASSERT_EQ(truncate(Path().c_str(), static_cast<off_t>(utils::kMaxReadBytes + 1)), 0);
    notes = Record("new");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->keptAsideProblem, "larger than 64 MiB");
    EXPECT_EQ(Stored(), (std::vector<std::string>{"new"}));

    // A file that cannot be read is left alone, and nothing is written.
    fs::remove(Path());
    ASSERT_EQ(mkfifo(Path().c_str(), 0600), 0);
    EXPECT_EQ(Record("new").error(), "open " + Path() + ": not a regular file");
    EXPECT_TRUE(fs::is_fifo(Path()));
}

// A reading of the file made before is used only while the file is unchanged.
TEST_F(HistoryFile, AnEarlierReadingCountsOnlyForTheSameFile) {
    ASSERT_TRUE(Record("one"));
    HistoryReading before = file.Read();
    ASSERT_TRUE(Record("two"));  // another run records meanwhile
    ASSERT_TRUE(Record("three", {}, &before));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"three", "two", "one"}));
    before = file.Read();
    ASSERT_TRUE(Record("four", {}, &before));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"four", "three", "two", "one"}));
}

// A lock file that cannot be locked is never bypassed: nothing is written.
TEST_F(HistoryFile, AnUnusableLockFileWritesNothing) {
    ASSERT_TRUE(Record("kept"));
    const std::string before = ReadFile(Path());
    std::vector<std::function<void()>> breakages = {
        [&] { fs::create_directory(LockPath()); },
        [&] { ASSERT_EQ(mkfifo(LockPath().c_str(), 0600), 0); },
        [&] { fs::create_symlink("/dev/null", LockPath()); },
        [&] { fs::create_symlink(Path(), LockPath()); },
    };
    // As for another user's private file (root opens any file).
    if (geteuid() != 0) breakages.emplace_back([&] { WriteFile(LockPath(), "", fs::perms::none); });
    for (std::size_t i = 0; i < breakages.size(); ++i) {
        SCOPED_TRACE(i);
        fs::remove_all(LockPath());
        breakages[i]();
        const auto recorded = Record("lost");
        ASSERT_FALSE(recorded);
        EXPECT_TRUE(recorded.error().starts_with("the lock file cannot be used: open " + LockPath() + ": "))
            << recorded.error();
        EXPECT_EQ(ReadFile(Path()), before);
    }
    fs::remove_all(LockPath());
    ASSERT_TRUE(Record("after"));
}

// A lock held elsewhere is waited for: a notice once, then the limit.
TEST_F(HistoryFile, AHeldLockIsWaitedForWithinTheLimit) {
    ASSERT_TRUE(Record("kept"));
    const int held = open(LockPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::atomic<int> notices{0};
    const LockWait wait{.notice = 50ms, .limit = 300ms, .onNotice = [&notices] { ++notices; }};
    const auto start = std::chrono::steady_clock::now();
    const auto given = Record("lost", wait);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error(), "its lock " + LockPath() + " was held by another process for 0.3 s");
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"kept"}));

    // Released during the wait: recorded.
    notices = 0;
    std::thread release([held] {
        std::this_thread::sleep_for(200ms);
        close(held);
    });
    const auto waited = Record("late", {.notice = 50ms, .limit = 10s, .onNotice = [&notices] { ++notices; }});
    release.join();
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"late", "kept"}));
}

// Each recording reads, merges and replaces under the lock: none of the
// concurrent recordings is lost, whoever writes last.
TEST_F(HistoryFile, ConcurrentRecordingsKeepEveryEntry) {
    constexpr int kWriters = 8;
    constexpr int kRounds = 10;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([this, w] {
            for (int r = 0; r < kRounds; ++r) {
                EXPECT_TRUE(Record(std::to_string(w * 100 + r), {.notice = 10s, .limit = 10s}));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    auto ids = Stored();
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kRounds));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(Listing(), (std::vector<std::string>{kRunHistoryFile, kRunHistoryLockFile}));
}

}  // namespace
}  // namespace morvalen::profiler
