// morvalen history as a user runs it: from the local run history alone,
// offline and without a token; and the JSON results of event create and
// tracepoint create for pipelines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

// Stored newest first, as runs write it; the last entry of the shop comes
// from an older file without "recordedAt".
constexpr const char* kStoredHistory =
    R"({"acme/blog":[{"transaction":"home","wallTime":50,"url":"https://p.test/b1","layers":null,"id":"b1"}],)"
    R"("acme/shop":[)"
    R"({"transaction":"GET /cart","wallTime":130,"url":"https://p.test/t5","layers":null,"id":"t5","recordedAt":"2026-12-16T10:00:00Z"},)"
    R"({"transaction":"cron","wallTime":900,"url":"https://p.test/t4","layers":null,"id":"t4","recordedAt":"2026-12-16T09:00:00Z"},)"
    R"({"transaction":"GET /cart","wallTime":100,"url":"https://p.test/t3","layers":null,"id":"t3","recordedAt":"2026-12-16T08:00:00Z"},)"
    R"({"transaction":"GET /cart","wallTime":120,"url":"https://p.test/t2","layers":null,"id":"t2","recordedAt":"2026-12-15T08:00:00Z"},)"
    R"({"transaction":"GET /cart","wallTime":110,"url":"https://p.test/t1","layers":null,"id":"t1"}]})";

// Fixture for the read-only history tests. SetUp stores kStoredHistory and TearDown demands the
// same bytes back, so a test that writes another history has to put kStoredHistory back as its
// last step, or it fails in TearDown even if its own checks passed.
class History : public ServiceFixture {
protected:
    // No settings, no token, no service: the history needs none of them.
    void SetUp() override {
        ServiceFixture::SetUp();
        // The service is stopped before a test runs a command, so a history command that depended
        // on an answer from it could not succeed. The object stays alive because TearDown still
        // asks it for the requests it saw.
        service->Stop();
        // No settings are imported here, so the directory of the history file may not exist yet.
        // create_directories makes the missing parents and accepts one that is already there.
        std::filesystem::create_directories(std::filesystem::path(HistoryFile()).parent_path());
        WriteFile(HistoryFile(), kStoredHistory, std::filesystem::perms(0600));
    }
    // The checks come after the base TearDown and still use the history file and the service
    // object, so the base must leave both usable. Moving cleanup of either into the base would
    // break the comparison.
    void TearDown() override {
        ServiceFixture::TearDown();
        EXPECT_EQ(ReadFile(HistoryFile()), kStoredHistory);  // read, never written
        EXPECT_TRUE(service->Requests().empty());
    }
};

TEST_F(History, SummarisesEveryProjectByTransaction) {
    // The four GET /cart totals run 110, 120, 100, 130 from oldest to newest, with the undated t1
    // counted as oldest. An even count takes the lower middle value, so the median is 110 and not
    // 115. The bars span the row's own minimum and maximum: 100 gives the lowest, 130 the highest,
    // and 110 and 120 lie a third and two thirds of the way up. A single trace gets the lowest
    // bar.
    const auto result = Run({"history"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "acme/blog\n"
              " Transaction | Traces | Latest | Median | Trend \n"
              "-------------+--------+--------+--------+-------\n"
              " home        |      1 |  50 ms |  50 ms | ▁     \n"
              "Latest trace: https://p.test/b1\n"
              "\n"
              "acme/shop\n"
              " Transaction | Traces | Latest | Median | Trend \n"
              "-------------+--------+--------+--------+-------\n"
              " GET /cart   |      4 | 130 ms | 110 ms | ▃▆▁█  \n"
              " cron        |      1 | 900 ms | 900 ms | ▁     \n"
              "Latest trace: https://p.test/t5\n");
}

// Table of argument lists run one by one after the word history. The stored entries carry no
// series, so each forms a row of its own with Runs 1, and they have neither exit status nor
// budget, which the table shows as a dash.
TEST_F(History, OneTransactionNewestFirstWithinTheLimit) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        // Compared as a prefix, so whatever follows the first error line may change without
        // breaking a case.
        std::string errStart;
    };
    // The cron entry t4 lies between t5 and t3 in the file, so a limit of 2 that yields t5 and t3
    // shows that filtering comes before counting. The undated t1 sorts last. The limits 0 and 101
    // sit just outside the accepted range of 1 to 100, and the flags are given both as two words
    // and with an equals sign. A project without traces is no error and ends with status 0.
    const std::vector<Case> cases = {
        {{"acme/shop", "--transaction", "GET /cart"},
         0,
         "acme/shop\n"
         "       Recorded       | Runs | Median | Exit | Budget |   Median trace    \n"
         "----------------------+------+--------+------+--------+-------------------\n"
         " 2026-12-16T10:00:00Z |    1 | 130 ms |    - | -      | https://p.test/t5 \n"
         " 2026-12-16T08:00:00Z |    1 | 100 ms |    - | -      | https://p.test/t3 \n"
         " 2026-12-15T08:00:00Z |    1 | 120 ms |    - | -      | https://p.test/t2 \n"
         " -                    |    1 | 110 ms |    - | -      | https://p.test/t1 \n",
         ""},
        {{"acme/shop", "--transaction=GET /cart", "--limit", "2"},
         0,
         "acme/shop\n"
         "       Recorded       | Runs | Median | Exit | Budget |   Median trace    \n"
         "----------------------+------+--------+------+--------+-------------------\n"
         " 2026-12-16T10:00:00Z |    1 | 130 ms |    - | -      | https://p.test/t5 \n"
         " 2026-12-16T08:00:00Z |    1 | 100 ms |    - | -      | https://p.test/t3 \n",
         ""},
        {{"acme/new"}, 0, "no traces recorded for acme/new\n", ""},
        {{"acme/shop", "--limit", "0"},
         1,
         "",
         "Error: invalid argument \"0\" for \"--limit\" flag: must be between 1 and 100\n"},
        {{"--limit=101"}, 1, "", "Error: invalid argument \"101\" for \"--limit\" flag: must be between 1 and 100\n"},
        {{"--format", "yaml"}, 1, "", "Error: invalid argument \"yaml\" for \"--format\" flag: must be text or json\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"history"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = Run(args);
        // Set before the checks of this round, so a failure names the arguments of its case.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(result.err.starts_with(c.errStart)) << result.err;
    }
}

TEST_F(History, JsonHoldsTheTracesAsStored) {
    // Both sides are parsed before they are compared, so spacing and key order do not matter while
    // each field and value does, including the null layers and the missing recordedAt of t1.
    const auto stored = nlohmann::json::parse(kStoredHistory);
    const auto all = Run({"history", "--format", "json"});
    EXPECT_EQ(all.status, 0);
    ASSERT_TRUE(all.out.ends_with("}\n"));
    EXPECT_EQ(nlohmann::json::parse(all.out), stored);

    // The filter is applied before the limit: entry 1 of the shop is cron, so the three newest GET
    // /cart traces are entries 0, 2 and 3. Limiting first would leave just entries 0 and 2.
    const auto filtered = Run({"history", "acme/shop", "--transaction", "GET /cart", "--limit", "3", "--format=json"});
    const auto& shop = stored["acme/shop"];
    // nlohmann::json reads a brace list as an object when each element is a pair that starts with
    // a string. The outer list is such a pair and becomes the object, while the inner list of
    // traces stays an array.
    EXPECT_EQ(nlohmann::json::parse(filtered.out), (nlohmann::json{{"acme/shop", {shop[0], shop[2], shop[3]}}}));
    // Where the text form prints a sentence, JSON gives the project with an empty array and still
    // exits through the same path, so a script can index the project it asked for without a
    // special case.
    EXPECT_EQ(Run({"history", "acme/new", "--format", "json"}).out, "{\"acme/new\":[]}\n");
}

// Three gate series, a plain run and an older entry, stored newest first as
// runs write them: a series' entries share its time, the latest run first.
// The second series stopped on a run of cron that exited with 3.
constexpr const char* kSeriesHistory =
    R"({"acme/shop":[)"
    R"({"transaction":"GET /cart","wallTime":100,"url":"c3","layers":null,"id":"c3","recordedAt":"2026-12-17T10:00:00Z","exitStatus":0,"budget":"passed","series":"s3"},)"
    R"({"transaction":"GET /cart","wallTime":90,"url":"c2","layers":null,"id":"c2","recordedAt":"2026-12-17T10:00:00Z","exitStatus":0,"budget":"passed","series":"s3"},)"
    R"({"transaction":"GET /cart","wallTime":100,"url":"c1","layers":null,"id":"c1","recordedAt":"2026-12-17T10:00:00Z","exitStatus":0,"budget":"passed","series":"s3"},)"
    R"({"transaction":"GET /cart","wallTime":130,"url":"p1","layers":null,"id":"p1","recordedAt":"2026-12-16T12:00:00Z","exitStatus":0},)"
    R"({"transaction":"cron","wallTime":900,"url":"k1","layers":null,"id":"k1","recordedAt":"2026-12-16T08:00:00Z","exitStatus":3,"budget":"none","series":"s2"},)"
    R"({"transaction":"GET /cart","wallTime":150,"url":"b2","layers":null,"id":"b2","recordedAt":"2026-12-16T08:00:00Z","exitStatus":0,"budget":"none","series":"s2"},)"
    R"({"transaction":"GET /cart","wallTime":140,"url":"b1","layers":null,"id":"b1","recordedAt":"2026-12-16T08:00:00Z","exitStatus":0,"budget":"none","series":"s2"},)"
    R"({"transaction":"GET /cart","wallTime":210,"url":"a2","layers":null,"id":"a2","recordedAt":"2026-12-15T08:00:00Z","exitStatus":0,"budget":"failed","series":"s1"},)"
    R"({"transaction":"GET /cart","wallTime":200,"url":"a1","layers":null,"id":"a1","recordedAt":"2026-12-15T08:00:00Z","exitStatus":0,"budget":"failed","series":"s1"},)"
    R"({"transaction":"GET /cart","wallTime":110,"url":"o1","layers":null,"id":"o1"}]})";

// One row per series: its time, runs of the transaction, the median total
// with the first trace in run order that has it, and the whole series'
// outcome; --limit counts rows.
TEST_F(History, OneTransactionBySeries) {
    WriteFile(HistoryFile(), kSeriesHistory);
    // Column widths follow the longest cell or title. The trace cells here are two letters long,
    // so the title Median trace sets the width, unlike the tables above where the full URLs do.
    const std::string header =
        "acme/shop\n"
        "       Recorded       | Runs | Median | Exit | Budget | Median trace \n"
        "----------------------+------+--------+------+--------+--------------\n";
    // The totals 100, 90 and 100 sort to 90, 100, 100, so the median is 100. Both c3 and c1 have
    // that total. Entries are stored newest first, which makes c1 the earlier run, so c1 is the
    // trace shown.
    const std::string s3 = " 2026-12-17T10:00:00Z |    3 | 100 ms |    0 | passed | c1           \n";
    // An entry without a series stands alone. It recorded an exit status of 0 but no budget, so
    // one column has a figure and the other a dash.
    const std::string plain = " 2026-12-16T12:00:00Z |    1 | 130 ms |    0 | -      | p1           \n";
    // Runs and median cover GET /cart alone: 140 and 150, with the lower middle value 140 from b1.
    // The exit status 3 belongs to the cron run k1 of the same series, because the outcome columns
    // describe the series and not the filtered transaction.
    const std::string s2 = " 2026-12-16T08:00:00Z |    2 | 140 ms |    3 | none   | b1           \n";
    // Another even count: 200 and 210 give 200, which a1 measured. A failed budget leaves the exit
    // status of the command at 0, so the two columns are independent.
    const std::string s1 = " 2026-12-15T08:00:00Z |    2 | 200 ms |    0 | failed | a1           \n";
    const std::string old = " -                    |    1 | 110 ms |    - | -      | o1           \n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // With a limit of 2 the text shows two rows that stand for four runs. The cron filter finds
    // the second series again, now with one run and the same exit status. In the summary, Traces
    // counts all nine GET /cart runs while the trend has five points. These are scaled between 100
    // and 200, so 110 sits one step above the lowest bar and 140 three steps.
    const std::vector<Case> cases = {
        {{"--transaction", "GET /cart"}, header + s3 + plain + s2 + s1 + old},
        {{"--transaction", "GET /cart", "--limit", "2"}, header + s3 + plain},
        {{"--transaction", "cron"},
         "acme/shop\n"
         "       Recorded       | Runs | Median | Exit | Budget | Median trace \n"
         "----------------------+------+--------+------+--------+--------------\n"
         " 2026-12-16T08:00:00Z |    1 | 900 ms |    3 | none   | k1           \n"},
        {{"--transaction", "GET /none"}, "no traces recorded for acme/shop of GET /none\n"},
        // The trend has a point per series, its median: 110 200 140 130 100.
        {{},
         "acme/shop\n"
         " Transaction | Traces | Latest | Median | Trend \n"
         "-------------+--------+--------+--------+-------\n"
         " GET /cart   |      9 | 100 ms | 130 ms | ▂█▄▃▁ \n"
         " cron        |      1 | 900 ms | 900 ms | ▁     \n"
         "Latest trace: c3\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"history", "acme/shop"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto result = Run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, c.out);
    }
    // JSON keeps the stored shape; its limit counts traces, not series.
    const auto shop = nlohmann::json::parse(kSeriesHistory)["acme/shop"];
    // The same limit of 2 that gave two rows in the text gives c3 and c2 here, both from the
    // newest series, so a JSON consumer can receive a series cut short.
    const auto json = Run({"history", "acme/shop", "--transaction", "GET /cart", "--limit", "2", "--format", "json"});
    EXPECT_EQ(nlohmann::json::parse(json.out), (nlohmann::json{{"acme/shop", {shop[0], shop[1]}}}));
    EXPECT_EQ(nlohmann::json::parse(Run({"history", "--format", "json"}).out), nlohmann::json::parse(kSeriesHistory));
    // Checked before the stored history is put back, since TearDown would compare just the
    // restored text.
    EXPECT_EQ(ReadFile(HistoryFile()), kSeriesHistory);
    WriteFile(HistoryFile(), kStoredHistory);
}

// Names, URLs and even the budget word come from a file that may hold control characters. The test
// feeds terminal sequences through each of these fields and looks for their escaped spelling in
// the output.
TEST_F(History, HostileNamesAreShownNotObeyed) {
    // The raw string keeps the JSON escapes as they are written, so the file itself holds plain
    // ASCII. The control characters come into being when the command parses it, which means
    // escaping has to happen on output.
    WriteFile(
        HistoryFile(),
        R"({"acme/\u001b]0;x\u0007":[{"transaction":"\u001b[2Jcart","wallTime":1,"url":"http://x/\u009b","id":"i",)"
        R"("budget":"\u001b[31mfailed","series":"\u001b[2J"}]})");
    const auto result = Run({"history"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("acme/\\x1b]0;x\\x07\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" \\x1b[2Jcart "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Latest trace: http://x/\\u009b\n"), std::string::npos) << result.out;
    // The arguments carry the real control bytes. The project and transaction are matched against
    // the parsed names, not against the escaped form that the tables show.
    const auto series = Run({"history", "acme/\x1b]0;x\x07", "--transaction", "\x1b[2Jcart"});
    EXPECT_EQ(series.status, 0);
    EXPECT_EQ(series.out.find('\x1b'), std::string::npos) << series.out;
    // The budget is a word such as passed or failed in normal entries. An unknown word is shown as
    // stored, but through the same escaping as the names.
    EXPECT_NE(series.out.find(" \\x1b[31mfailed "), std::string::npos) << series.out;
    WriteFile(HistoryFile(), kStoredHistory);
}

// A malformed file is reported and left for whoever looks into it; entries
// that are not traces cost themselves, not the valid ones.
TEST_F(History, AMalformedHistoryIsReportedNotHidden) {
    // The first text ends too early and the second is valid JSON with a list at the top, and both
    // make the whole file unreadable. The third is a proper object whose project holds a number,
    // so just that project is lost. The loop variable is a std::string so that starts_with and the
    // comparison work on the content.
    for (const std::string content : {R"({"acme/shop":[{"id":"a"})", "[1,2]", R"({"acme/shop":7})"}) {
        SCOPED_TRACE(content);
        WriteFile(HistoryFile(), content);
        const auto whole = Run({"history"});
        if (content.starts_with("{\"acme/shop\":7")) {
            // Only a project that is no list: nothing valid is left to show.
            EXPECT_EQ(whole.status, 0);
            EXPECT_NE(whole.err.find("WARNING: 1 malformed entry of the run history left out"), std::string::npos)
                << whole.err;
        } else {
            EXPECT_EQ(whole.status, 1);
            // The message names the path of the file, so a user can find what to repair. The text
            // after the colon depends on the kind of damage and is left open.
            EXPECT_TRUE(whole.err.starts_with("Error: the run history " + HistoryFile() + " cannot be read: "))
                << whole.err;
            // A failed read prints nothing on stdout, so a script does not take part of a table
            // for a result.
            EXPECT_EQ(whole.out, "");
        }
        // Applies to all three contents: reporting damage must not rewrite the file, or the
        // evidence would be gone.
        EXPECT_EQ(ReadFile(HistoryFile()), content);
    }
    // The middle entry has text where the exit status needs a number. It is left out and counted
    // once in the warning, while its neighbours of the same transaction are still shown.
    WriteFile(HistoryFile(),
              R"({"acme/shop":[{"transaction":"t","wallTime":5,"url":"u1"},)"
              R"({"transaction":"t","exitStatus":"zero"},{"transaction":"t","wallTime":7,"url":"u2"}]})");
    const auto partial = Run({"history", "acme/shop", "--transaction", "t"});
    EXPECT_EQ(partial.status, 0);
    // Neither valid entry has a time, so they keep their stored order, u1 before u2. They also
    // share no series and therefore stay two rows, although both lack the same fields.
    EXPECT_EQ(partial.out,
              "acme/shop\n"
              " Recorded | Runs | Median | Exit | Budget | Median trace \n"
              "----------+------+--------+------+--------+--------------\n"
              " -        |    1 |   5 ms |    - | -      | u1           \n"
              " -        |    1 |   7 ms |    - | -      | u2           \n");
    EXPECT_TRUE(partial.err.starts_with("[Morvalen] WARNING: 1 malformed entry of the run history left out: "))
        << partial.err;
    WriteFile(HistoryFile(), kStoredHistory);
}

// Recording times are compared as times: 10:00+05:00 is 05:00 UTC.
TEST_F(History, OrderedByParsedTime) {
    // The entry stored first reads 10:00 but is 05:00 UTC, so the one at 06:00 UTC is newer.
    // Sorting by the text, or trusting the stored order, would put them the other way round.
    WriteFile(HistoryFile(),
              R"({"a/b":[{"transaction":"t","wallTime":1,"url":"east","recordedAt":"2026-12-16T10:00:00+05:00"},)"
              R"({"transaction":"t","wallTime":2,"url":"utc","recordedAt":"2026-12-16T06:00:00Z"}]})");
    // Sorting uses the parsed instant, but the cell shows the time as it was stored, offset
    // included, and the column widens to fit it.
    EXPECT_EQ(Run({"history", "a/b", "--transaction", "t"}).out,
              "a/b\n"
              "         Recorded          | Runs | Median | Exit | Budget | Median trace \n"
              "---------------------------+------+--------+------+--------+--------------\n"
              " 2026-12-16T06:00:00Z      |    1 |   2 ms |    - | -      | utc          \n"
              " 2026-12-16T10:00:00+05:00 |    1 |   1 ms |    - | -      | east         \n");
    // JSON follows the same order as the text: the fields stay as stored, while the entries of a
    // project are sorted by time.
    const auto json = nlohmann::json::parse(Run({"history", "a/b", "--format", "json"}).out);
    EXPECT_EQ(json["a/b"][0]["url"], "utc");
    WriteFile(HistoryFile(), kStoredHistory);
}

// C1 controls (U+009B starts a control sequence on some terminals) are escaped
// in JSON as they are in text.
TEST_F(History, JsonEscapesC1Controls) {
    // The UTF-8 form of U+009B. A search for a lone 0x9B byte would also hit continuation bytes of
    // other characters, so the checks look for the two-byte sequence.
    const std::string csi = "\xC2\x9B";
    // One control character each in the project name, the transaction and the URL, so both object
    // keys and values are covered.
    WriteFile(HistoryFile(), R"({"a/b\u009b":[{"transaction":"t\u0085","wallTime":1,"url":"u\u009f","id":"i"}]})");
    const auto result = Run({"history", "--format", "json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find(csi), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("\xC2\x85"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(R"("a/b\u009b")"), std::string::npos) << result.out;
    // Parsing the output gives back the original characters, in the key as well as in the URL, so
    // the escaping changes the spelling and not the data.
    EXPECT_EQ(nlohmann::json::parse(result.out)["a/b" + csi][0]["url"], "u\xC2\x9F");
    WriteFile(HistoryFile(), kStoredHistory);
}

// A token that a service echoed into an older file never reaches the screen,
// and the table is laid out with the masked text, so it stays aligned.
TEST_F(History, AStoredTokenIsMaskedBeforeLayout) {
    const std::string token = "stored-token-123456";
    // The other tests of this fixture work without settings. Here the command needs to know the
    // token to recognise it in the stored text.
    WriteSettings(R"({"token":")" + token + R"("})");
    // The token appears in a transaction name, in a URL and in a project name. The longer second
    // transaction gives the layout check below a row to compare with.
    const std::string history = R"({"acme/shop":[{"transaction":"GET /?t=)" + token +
                                R"(","wallTime":5,"url":"https://p.test/)" + token +
                                R"(","id":"i"},)"
                                R"({"transaction":"GET /long/path/name","wallTime":5,"url":"u","id":"j"}],)"
                                R"("acme/)" +
                                token + R"(":[{"transaction":"t","wallTime":1,"url":"u","id":"k"}]})";
    WriteFile(HistoryFile(), history);
    for (const auto& args : std::vector<std::vector<std::string>>{{"history"}, {"history", "--format", "json"}}) {
        const auto result = Run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.find(token), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("****"), std::string::npos) << result.out;
    }
    // If padding were computed before masking, the 19 characters of the token would shrink to the
    // four of the mask afterwards and the first row would end 15 bytes short. Equal widths show
    // that the mask is applied first.
    const auto text = Run({"history", "acme/shop"}).out;
    std::vector<std::size_t> widths;
    // Walks the output line by line: end is the newline that closes the current line and at the
    // first byte after it. Text behind the last newline would not be looked at.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        if (line.starts_with(" GET ")) widths.push_back(line.size());  // the bars are alike, so bytes compare
    }
    ASSERT_EQ(widths.size(), 2u) << text;
    EXPECT_EQ(widths[0], widths[1]) << text;
    // Completion offers no name that would show masked.
    EXPECT_EQ(BashComplete(WithMorvalenOnPath(env, scratch), "morvalen history "),
              (std::vector<std::string>{"acme/shop"}));
    // MORVALEN_TOKEN is masked as well.
    std::filesystem::remove(SettingsFile());
    // The settings file is removed first, so the environment is the one place left from which the
    // command can learn the token.
    env.push_back("MORVALEN_TOKEN=" + token);
    EXPECT_EQ(Run({"history"}).out.find(token), std::string::npos);
    // Masking happens on the way out. The stored file still contains the token after all these
    // commands, since reading the history does not rewrite it.
    EXPECT_EQ(ReadFile(HistoryFile()), history);
    WriteFile(HistoryFile(), kStoredHistory);
}

// Completion reads the history but never repairs it.
TEST_F(History, CompletionNeverChangesAMalformedHistory) {
    // The first entry has text as its total, the second is usable for its layers. Completion has
    // to get past the first to offer the layer name of the second.
    const std::string malformed = R"({"acme/shop":[{"wallTime":"slow"},{"layers":{"sql":1}}]})";
    WriteFile(HistoryFile(), malformed);
    // The equals sign belongs to the offer, because the flag expects a limit after the layer name.
    EXPECT_EQ(BashComplete(WithMorvalenOnPath(env, scratch), "morvalen run --max-layer "),
              (std::vector<std::string>{"sql="}));
    EXPECT_EQ(ReadFile(HistoryFile()), malformed);
    WriteFile(HistoryFile(), kStoredHistory);
}

// Completion takes its words from the stored history, and the service is stopped here too, so
// offering projects and transactions needs no request.
TEST_F(History, CompletionOffersProjectsAndTheirTransactions) {
    const auto completionEnv = WithMorvalenOnPath(env, scratch);
    EXPECT_EQ(BashComplete(completionEnv, "morvalen history "), (std::vector<std::string>{"acme/blog", "acme/shop"}));
    // GET /cart has four entries but is offered once. Its space is escaped with a backslash so
    // that the shell keeps the name as one argument.
    EXPECT_EQ(BashComplete(completionEnv, "morvalen history acme/shop --transaction "),
              (std::vector<std::string>{"GET\\ /cart", "cron"}));
    EXPECT_EQ(BashComplete(completionEnv, "morvalen history --format "), (std::vector<std::string>{"text", "json"}));
}

// A profiled run records when it was recorded; older entries keep their form.
class HistoryOfRuns : public ServiceFixture {
protected:
    // A gate of one run per total of GET /cart, within a generous budget.
    CliResult RunGate(const std::vector<std::string>& totals) {
        // One scripted answer per total, handed out in run order. The id uses the size of the list
        // before the push, so totals 20 and 30 get the ids n0 and n1. As the history stores the
        // newest first, tests then expect n1 before n0.
        std::vector<standin::ScriptedTraces> runs;
        for (const auto& total : totals) {
            runs.push_back({R"([{"transaction":"GET /cart","wallTime":)" + total + R"(,"url":"https://p.test/)" +
                            total + R"(","id":"n)" + std::to_string(runs.size()) + R"("}])"});
        }
        // The answers must be in place before the command starts. The profiled command itself is
        // just true, so the totals come entirely from the script, and the number of samples has to
        // match the number of answers.
        service->ScriptTracesInOrder(runs);
        return Run(
            {"run", "--samples", std::to_string(totals.size()), "--max-response-time", "5000", "acme/shop", "true"});
    }
};

TEST_F(HistoryOfRuns, ProfiledRunsRecordTheirTime) {
    ImportSettings();
    // An entry without recordedAt, as older files have it. It must come out of the merge unchanged
    // and must not be given a date it never had.
    const std::string old = R"({"acme/shop":[{"transaction":"old","wallTime":7,"url":"u","layers":null,"id":"o"}]})";
    WriteFile(HistoryFile(), old);
    const auto run = Run({"run", "acme/shop", "curl", "-s", "-o", "/dev/null", service->BaseUrl() + "/shop/cart"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto history = nlohmann::json::parse(ReadFile(HistoryFile()))["acme/shop"];
    // An assertion and not an expectation, because the lines below index both entries.
    ASSERT_EQ(history.size(), 2u);
    const std::string recordedAt = history[0].value("recordedAt", "");
    // A UTC time such as 2026-12-16T10:00:00Z has 20 characters. The next check picks the
    // character at index 10 and the last one, which must be T and Z. The value itself depends on
    // the clock and is not compared.
    EXPECT_EQ(recordedAt.size(), 20u) << history[0];
    EXPECT_EQ(recordedAt.substr(10, 1) + recordedAt.substr(19), "TZ");
    EXPECT_EQ(history[1], nlohmann::json::parse(old)["acme/shop"][0]);  // written again as it was

    // The next run reads the dated history and compares against it.
    const auto again = Run({"run", "acme/shop", "curl", "-s", "-o", "/dev/null", service->BaseUrl() + "/shop/cart"});
    EXPECT_NE(again.out.find("Compare against previous traces:"), std::string::npos) << again.out;
    const auto listed = Run({"history", "acme/shop"});
    EXPECT_NE(listed.out.find(" GET /shop/cart "), std::string::npos) << listed.out;
}

// Each gate invocation is one row, whatever its number of runs; its outcome
// is what the gate recorded.
TEST_F(HistoryOfRuns, AGateSeriesIsOneRow) {
    ImportSettings();
    // Like RunGate, but with a limit to choose, so that a gate can be made to fail. The entries
    // get no id, which the table does not need.
    const auto series = [&](const std::vector<int>& totals, const std::string& limit) {
        std::vector<standin::ScriptedTraces> runs;
        for (const int total : totals) {
            runs.push_back({R"([{"transaction":"GET /cart","wallTime":)" + std::to_string(total) +
                            R"(,"url":"https://p.test/)" + std::to_string(total) + R"("}])"});
        }
        service->ScriptTracesInOrder(runs);
        return Run(
            {"run", "--samples", std::to_string(totals.size()), "--max-response-time", limit, "acme/shop", "true"});
    };
    // Totals 30, 10 and 20 stay below 100, so the budget passes. In the second gate all four
    // totals exceed 50, and status 5 reports the failed budget.
    ASSERT_EQ(series({30, 10, 20}, "100").status, 0);
    ASSERT_EQ(series({70, 90, 80, 60}, "50").status, 5);
    const auto shown = Run({"history", "acme/shop", "--transaction", "GET /cart"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::vector<std::string> rows;
    for (std::size_t at = 0, end; (end = shown.out.find('\n', at)) != std::string::npos; at = end + 1)
        rows.push_back(shown.out.substr(at, end - at));
    // The project line, the titles, the rule and one row for each gate. Of 70, 90, 80 and 60 the
    // lower middle value is 70, and of 30, 10 and 20 it is 20. The failed gate shows Exit 0 all
    // the same: that column holds the status of the profiled command, while the 5 was the status
    // of the gate.
    ASSERT_EQ(rows.size(), 5u) << shown.out;
    // Newest first; the dates are the run's own, so only the rest is compared.
    EXPECT_TRUE(rows[3].ends_with("|    4 |  70 ms |    0 | failed | https://p.test/70 ")) << rows[3];
    EXPECT_TRUE(rows[4].ends_with("|    3 |  20 ms |    0 | passed | https://p.test/20 ")) << rows[4];
    // The summary counts traces and not gates: three runs and four make seven.
    EXPECT_NE(Run({"history", "acme/shop"}).out.find(" GET /cart   |      7 |"), std::string::npos);
}

// Concurrent runs (cron jobs, parallel CI jobs on one runner) each merge
// their traces under the history lock: none is lost.
TEST_F(HistoryOfRuns, ConcurrentRunsKeepEveryEntry) {
    ImportSettings();
    constexpr int kRuns = 20;
    std::vector<std::thread> runs;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < kRuns; ++i) {
        // The number i is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and outlives the threads, as they are joined in this
        // function. Each run requests its own URL.
        runs.emplace_back([&, i] {
            const auto run = Run({"run", "acme/shop", "curl", "-s", "-o", "/dev/null",
                                  service->BaseUrl() + "/shop/cart?run=" + std::to_string(i)});
            // Several threads may finish at once, so the counter is atomic.
            if (run.status == 0) ++succeeded;
        });
    }
    // Joining comes before the count and the file are read, since a run that is still recording
    // would make both too small.
    for (auto& run : runs) run.join();
    EXPECT_EQ(succeeded, kRuns);
    const auto history = nlohmann::json::parse(ReadFile(HistoryFile()));
    // A run that read the file before another wrote it, and then wrote its own version, would drop
    // that entry and leave fewer than 20.
    EXPECT_EQ(history["acme/shop"].size(), static_cast<std::size_t>(kRuns)) << history;
}

// A service that echoes the token in a transaction name or URL: the history
// file keeps it masked, so `history` cannot show it.
TEST_F(HistoryOfRuns, AnEchoedTokenIsNeverRecorded) {
    ImportSettings();
    // The scripted trace repeats the token in the transaction name, the URL and a layer name,
    // which is an object key. Masking values alone would miss the last one.
    service->ScriptTracesInOrder(
        {{R"([{"transaction":"GET /?t=)" + std::string(kToken) + R"(","wallTime":3,"url":"https://p.test/)" + kToken +
              R"(","layers":{"sql )" + kToken + R"(":1},"id":"x"}])",
          0}});
    const auto run = Run({"run", "acme/shop", "curl", "-s", "-o", "/dev/null", service->BaseUrl() + "/shop/cart"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string file = ReadFile(HistoryFile());
    // Searches the raw text of the file, so keys and values are covered alike wherever the token
    // might end up.
    EXPECT_EQ(file.find(kToken), std::string::npos) << file;
    EXPECT_NE(file.find("GET /?t=****"), std::string::npos) << file;
    for (const auto& args : std::vector<std::vector<std::string>>{{"history"}, {"history", "--format", "json"}})
        EXPECT_EQ(Run(args).out.find(kToken), std::string::npos);
}

// Lists the ids in stored order, with an empty text for an entry that has none. The entries must
// be objects, as value is called on each of them.
std::vector<std::string> IdsOf(const nlohmann::json& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.value("id", ""));
    return ids;
}

// What the next run finds in a damaged history it keeps: readable entries
// stay, the unreadable ones are dropped with a warning, and a file that does
// not read at all is kept aside.
TEST_F(HistoryOfRuns, HostileHistoriesKeepWhatReads) {
    ImportSettings();
    struct Case {
        std::string history;
        std::string warning;
        std::vector<std::string> blog;  // the ids of acme/blog afterwards
    };
    // In the first history three things do not read: the text as exit status, the list as layers,
    // and the project that is a number. The warning counts all three but quotes the first cause.
    // The entry b2 stays although its total is negative, so two ids remain. In the second history
    // the bare 7 is no trace, and b1 survives.
    const std::vector<Case> cases = {
        {R"({"acme/blog":[{"transaction":"home","wallTime":100.0,"id":"b1"},{"transaction":"x","exitStatus":"zero"},)"
         R"({"transaction":"home","layers":[1]},{"transaction":"home","wallTime":-1,"id":"b2"}],"acme/x":7})",
         "[Morvalen] Warning: 3 unreadable entries of the run history were dropped: json: cannot unmarshal string "
         "into field \"exitStatus\" of type int64\n",
         {"b1", "b2"}},
        {R"({"acme/blog":[{"transaction":"home","wallTime":5,"id":"b1"},7]})",
         "[Morvalen] Warning: 1 unreadable entry of the run history was dropped: an entry of acme/blog is not a "
         "trace\n",
         {"b1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.history);
        WriteFile(HistoryFile(), c.history);
        // Recording the two runs is what makes the command read, clean and write the history. The
        // gate itself still passes, so damage in the history does not fail a job.
        const auto run = RunGate({"20", "30"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        const auto stored = nlohmann::json::parse(ReadFile(HistoryFile()));
        EXPECT_EQ(IdsOf(stored["acme/blog"]), c.blog);
        // The new entries are added while the other project is cleaned, latest run first.
        EXPECT_EQ(IdsOf(stored["acme/shop"]), (std::vector<std::string>{"n1", "n0"}));
        EXPECT_EQ(stored["acme/blog"][0]["wallTime"], c.blog.size() == 2 ? 100 : 5);  // 100.0 read as 100
        if (c.blog.size() == 2) {
            EXPECT_FALSE(stored["acme/blog"][1].contains("wallTime"));  // -1 is no figure
        }
        // The first history loses the project that was no list altogether and does not keep it as
        // an empty one. The second never had it.
        EXPECT_FALSE(stored.contains("acme/x"));
    }

    // Not a history at all: kept aside, privately, under its time.
    for (const std::string& corrupt : {std::string(R"({"acme/blog":[{"id":"b1"})"), std::string("[1,2]")}) {
        SCOPED_TRACE(corrupt);
        // Each round starts without the copies that an earlier round kept aside.
        for (const auto& entry : std::filesystem::directory_iterator(scratch / "settings")) {
            if (entry.path().filename().string().starts_with("run-history.json.corrupt-"))
                std::filesystem::remove(entry.path());
        }
        WriteFile(HistoryFile(), corrupt);
        const auto run = RunGate({"20"});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string prefix = "[Morvalen] Warning: the run history could not be read (";
        const auto at = run.err.find(prefix);
        ASSERT_NE(at, std::string::npos) << run.err;
        const auto kept = run.err.find("; it was kept as " + HistoryFile() + ".corrupt-", at);
        ASSERT_NE(kept, std::string::npos) << run.err;
        // The text before the path, "; it was kept as ", has 17 characters, so the path starts at
        // kept + 17 and ends before the words about the new file. Whoever rewords the message has
        // to adapt this number.
        const std::string aside = run.err.substr(kept + 17, run.err.find(" and a new one written\n", kept) - kept - 17);
        // The copy holds the damaged text byte for byte, and its mode of 0600 below keeps it
        // readable by the owner alone.
        EXPECT_EQ(ReadFile(aside), corrupt);
        EXPECT_EQ(FileMode(aside), 0600u);
        // The new history starts empty, so it holds the trace of this gate and nothing from the
        // damaged text.
        EXPECT_EQ(IdsOf(nlohmann::json::parse(ReadFile(HistoryFile()))["acme/shop"]), (std::vector<std::string>{"n0"}));
    }
}

// A lock file that cannot be locked is said, and the history is left as it was.
TEST_F(HistoryOfRuns, BrokenLockFilesWriteNothing) {
    ImportSettings();
    const std::string lock = HistoryFile() + ".lock";
    const std::string history = R"({"acme/blog":[{"transaction":"home","wallTime":5,"id":"b1"}]})";
    WriteFile(HistoryFile(), history);
    // A directory, a named pipe and a symbolic link stand where the lock file belongs. None is a
    // regular file, and in each case the run has to carry on and give up on recording.
    const std::vector<std::function<void()>> breakages = {
        [&] { std::filesystem::create_directory(lock); },
        [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
        [&] { std::filesystem::create_symlink("/dev/null", lock); },
    };
    for (std::size_t i = 0; i < breakages.size(); ++i) {
        SCOPED_TRACE(i);
        // Clears what the round before left, or the next breakage could not be created. It does
        // nothing if the path is missing, and for a symbolic link it removes the link and not its
        // target.
        std::filesystem::remove_all(lock);
        breakages[i]();
        const auto gate = RunGate({"20"});
        EXPECT_EQ(gate.status, 0) << gate.err;
        // The reason after the path differs between the three breakages, so the comparison stops
        // at the colon.
        EXPECT_NE(gate.err.find("[Morvalen] Warning: the run history could not be written: the lock file cannot be "
                                "used: open " +
                                lock + ": "),
                  std::string::npos)
            << gate.err;
        EXPECT_TRUE(gate.err.ends_with("; the next job has no history baseline\n")) << gate.err;
        // Without the lock nothing is merged: the new trace is given up so that a concurrent run
        // cannot lose its entries.
        EXPECT_EQ(ReadFile(HistoryFile()), history);
    }
    // A plain run says it too, without the word for gates.
    const auto run = Run({"run", "acme/shop", "curl", "-s", "-o", "/dev/null", service->BaseUrl() + "/shop/cart"});
    // The symbolic link of the last round is still in place, so this run meets the same obstacle
    // as the gates did.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("[Morvalen] Warning: the run history could not be written: the lock file"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("next job"), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(HistoryFile()), history);
}

// A lock another process holds is waited for, with a line after two seconds.
TEST_F(HistoryOfRuns, AHeldLockIsWaitedForAndSaid) {
    ImportSettings();
    // The lock of flock belongs to the open file description, which a child process would share
    // through an inherited descriptor. O_CLOEXEC closes it in the commands that are started, so
    // that close in the thread below really releases the lock.
    const int held = open((HistoryFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // Holding the lock for 3.5 seconds leaves a clear margin past the two seconds after which the
    // waiting line is due. The release needs its own thread because RunGate blocks until the
    // command ends.
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        close(held);
    });
    const auto gate = RunGate({"20"});
    // Joined before the checks, since destroying a std::thread that is still joinable ends the
    // whole program.
    release.join();
    EXPECT_EQ(gate.status, 0) << gate.err;
    EXPECT_NE(gate.err.find("[Morvalen] Waiting for another run to finish recording in the run history\n"),
              std::string::npos)
        << gate.err;
    // Waiting ends in a normal merge: the trace is recorded once the lock is free.
    EXPECT_EQ(IdsOf(nlohmann::json::parse(ReadFile(HistoryFile()))["acme/shop"]), (std::vector<std::string>{"n0"}));
}

// A CI cache path that does not exist yet: made with its parents, private;
// one that cannot be made is said by the gate.
TEST_F(HistoryOfRuns, ANestedMissingSettingsDirectoryIsMade) {
    const std::string dir = scratch / "cache/ci/morvalen";
    // The old entry is removed first. With two entries of the same name in the environment, it
    // would depend on the reader which one counts.
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("MORVALEN_SETTINGS_DIR="); });
    env.push_back("MORVALEN_SETTINGS_DIR=" + dir);
    // The new directory has no settings file, so the token and the endpoint have to come from the
    // environment.
    env.push_back("MORVALEN_TOKEN=" + std::string(kToken));
    env.push_back("MORVALEN_ENDPOINT=" + service->BaseUrl());
    const auto gate = RunGate({"20"});
    EXPECT_EQ(gate.status, 0) << gate.err;
    EXPECT_EQ(gate.err.find("Warning"), std::string::npos) << gate.err;
    // Each level that had to be created is private, not just the innermost one, so the umask or a
    // parent made on the way does not open the directory to others.
    for (const std::string& made : {scratch / "cache", scratch / "cache/ci", dir}) EXPECT_EQ(FileMode(made), 0700u);
    EXPECT_EQ(IdsOf(nlohmann::json::parse(ReadFile(dir + "/run-history.json"))["acme/shop"]),
              (std::vector<std::string>{"n0"}));

    // An ordinary file takes the place of a parent directory. Creating a directory below it fails
    // whatever the permissions are, so the test also works for root.
    WriteFile(scratch / "blocked", "");
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("MORVALEN_SETTINGS_DIR="); });
    env.push_back("MORVALEN_SETTINGS_DIR=" + scratch / "blocked/morvalen");
    // The endpoint and the token are still in the environment, so the gate measures as before. It
    // passes, and the loss of the baseline is a warning.
    const auto blocked = RunGate({"20"});
    EXPECT_EQ(blocked.status, 0) << blocked.err;
    EXPECT_NE(blocked.err.find("[Morvalen] Warning: the run history could not be written: mkdir " +
                               scratch / "blocked/morvalen: not a directory; the next job has no history baseline\n"),
              std::string::npos)
        << blocked.err;
}

// Only measurements make a baseline, and only measurements are recorded;
// an entry dated ahead is not the newest, and `history` says so.
TEST_F(HistoryOfRuns, OnlyMeasurementsAreABaseline) {
    ImportSettings();
    std::string entries;
    // A negative number, the largest 64-bit signed integer, a fraction, a number as text and null.
    // None of them counts as a measured total in whole milliseconds.
    for (const std::string figure : {"-1", "9223372036854775807", "1.5", "\"100\"", "null"}) {
        // Transaction, time and exit status are those of a usable entry, so the figure alone can
        // disqualify it as a baseline.
        entries += std::string(entries.empty() ? "" : ",") + R"({"transaction":"GET /cart","wallTime":)" + figure +
                   R"(,"url":"u","id":"h","recordedAt":"2026-12-16T08:00:00Z","exitStatus":0})";
    }
    WriteFile(HistoryFile(), R"({"acme/shop":[)" + entries + "]}");
    service->ScriptTracesInOrder({{R"([{"transaction":"GET /cart","wallTime":20,"url":"u","id":"n0"}])"}});
    // If one of the five figures were accepted, the 20 ms would be compared with it. Instead the
    // gate states that there is no baseline and passes.
    const auto gate = Run({"run", "--max-regression", "10", "acme/shop", "true"});
    EXPECT_EQ(gate.status, 0) << gate.out << gate.err;
    // Both streams are searched, so the test does not fix which of them carries the message.
    EXPECT_NE((gate.out + gate.err).find("max-regression: no baseline"), std::string::npos) << gate.out << gate.err;

    // A figure that is none is recorded without its key, never as 0.
    service->ScriptTracesInOrder({{R"([{"transaction":"GET /cart","wallTime":1.5,"url":"u","id":"n1"}])"}});
    // A total of 1.5 is far below the limit of 100 and still does not pass. Status 6 keeps a
    // missing measurement apart from an exceeded budget, which ends with 5.
    EXPECT_EQ(Run({"run", "--max-response-time", "100", "acme/shop", "true"}).status, 6);
    auto stored = nlohmann::json::parse(ReadFile(HistoryFile()))["acme/shop"];
    ASSERT_EQ(stored[0]["id"], "n1");
    EXPECT_FALSE(stored[0].contains("wallTime")) << stored[0];
    // Covers the new entry and the five older ones, which were written again by the two gates: a
    // figure that cannot be used must not turn into a total of 0, as that would look like a very
    // fast run.
    for (const auto& entry : stored) {
        if (entry.contains("wallTime")) {
            EXPECT_NE(entry["wallTime"], 0) << entry;
        }
    }

    WriteFile(HistoryFile(),
              R"({"acme/shop":[{"transaction":"t","wallTime":1,"url":"future","recordedAt":"2999-01-01T00:00:00Z"},)"
              R"({"transaction":"t","wallTime":2,"url":"now","recordedAt":"2026-12-16T08:00:00Z"}]})");
    const auto shown = Run({"history", "acme/shop"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("Latest trace: now\n"), std::string::npos) << shown.out;
    // Compared in full, so the entry dated in 2999 is reported once and nothing else is said.
    // Sorted as undated it comes after the dated one, which is why the latest trace above is now.
    EXPECT_EQ(shown.err,
              "[Morvalen] Warning: 1 entry of the run history is dated more than a day ahead (2999-01-01T00:00:00Z); "
              "sorted as undated\n");
}

// Unlike the history tests, these commands talk to the service, so the settings are imported
// before each test.
class PipelineResults : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
    }
};

TEST_F(PipelineResults, EventAndTracepointAsJson) {
    const auto event = Run({"event", "create", "--format", "json", "-e", "staging", "acme/shop", "release", "v2"});
    EXPECT_EQ(event.status, 0) << event.err;
    // The whole object is compared, so a key that is added, renamed or dropped breaks the test.
    // The service is present even though the command did not pass one, and pipelines can rely on a
    // fixed set of keys.
    EXPECT_EQ(nlohmann::json::parse(event.out),
              (nlohmann::json{{"id", 1},
                              {"project", "acme/shop"},
                              {"type", "release"},
                              {"title", "v2"},
                              {"environment", "staging"},
                              {"service", ""},
                              {"url", service->BaseUrl() + "/o/acme/shop/issues/release?error=1&env=staging&s="}}));
    EXPECT_TRUE(event.out.ends_with("}\n"));
    // The first newline is also the last byte, so the object takes exactly one line and can be
    // read line by line.
    EXPECT_EQ(event.out.find('\n'), event.out.size() - 1);

    const auto rule = Run({"tracepoint", "create", "acme/shop", "GET /cart", "--format=json"});
    EXPECT_EQ(rule.status, 0) << rule.err;
    const auto created = nlohmann::json::parse(rule.out);
    EXPECT_EQ(created["project"], "acme/shop");
    EXPECT_EQ(created["transaction"], "GET /cart");
    EXPECT_EQ(created["summaryUrl"], service->BaseUrl() + "/o/acme/shop/traces/boosts");
    // The end of the URL carries a value that the test cannot know beforehand, so just the part up
    // to it is compared.
    EXPECT_TRUE(created["tracesUrl"].get<std::string>().starts_with(service->BaseUrl() + "/o/acme/shop/traces?cid="));
    EXPECT_TRUE(created["id"].is_number());

    // Failures stay as in text; the object is printed on success only.
    service->Script("/apps/api/acme/shop/events", {400, R"({"msg":"nope"})"});
    // The same refusal is run with and without the flag, and both streams must match. A failure
    // therefore prints no half-filled object, and a script has to look at the exit status before
    // it parses stdout.
    const auto refused = Run({"event", "create", "--format", "json", "acme/shop", "release", "v3"});
    const auto refusedText = Run({"event", "create", "acme/shop", "release", "v3"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, refusedText.out);
    EXPECT_EQ(refused.err, refusedText.err);
    // An unknown project ends with its own status 12, different from the 1 of a refused request,
    // and again prints what the text form prints.
    const auto unknown = Run({"tracepoint", "create", "--format", "json", "acme/nope", "x"});
    EXPECT_EQ(unknown.status, 12);
    EXPECT_EQ(unknown.out, Run({"tracepoint", "create", "acme/nope", "x"}).out);
    // A bad format is reported as an error of the flag, in the same words that the history command
    // uses.
    const auto bad = Run({"event", "create", "--format", "xml", "acme/shop", "release", "v4"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("Error: invalid argument \"xml\" for \"--format\" flag: must be text or json\n"))
        << bad.err;
}

}  // namespace
}  // namespace morvalen::testing
