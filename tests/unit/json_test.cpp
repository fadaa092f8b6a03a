#include "utils/json.hpp"

#include <gtest/gtest.h>

#include "profiler/records.hpp"

namespace morvalen {
namespace {

using profiler::Application;
using profiler::Settings;
using profiler::Trace;

TEST(JsonWriting, SettingsAreCompactInFieldOrderWithSortedMaps) {
    Settings settings{"tok",
                      std::map<std::string, Application>{
                          {"b/x", {"b", "x", std::nullopt, "sig"}},
                          {"B/x", {"B", "x", std::vector<std::string>{}, ""}},
                          {"a/y", {"a", "y", std::vector<std::string>{"h1"}, ""}},
                      },
                      ""};
    EXPECT_EQ(utils::json::Write(utils::json::EncodeValue(settings)),
              R"({"token":"tok","apps":{"B/x":{"organization":"B","name":"x","availableHosts":[],"signature":""},)"
              R"("a/y":{"organization":"a","name":"y","availableHosts":["h1"],"signature":""},)"
              R"("b/x":{"organization":"b","name":"x","availableHosts":null,"signature":"sig"}},"endpoint":""})");
    EXPECT_EQ(utils::json::Write(utils::json::EncodeValue(Settings{})), R"({"token":"","apps":null,"endpoint":""})");
    Settings empty;
    empty.Applications.emplace();
    EXPECT_EQ(utils::json::Write(utils::json::EncodeValue(empty)), R"({"token":"","apps":{},"endpoint":""})");
}

TEST(JsonWriting, EscapesHtmlCharactersAndRepairsUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"line\nbreak \"quoted\"", R"("line\nbreak \"quoted\"")"},
        {"caf\xC3\xA9 \xE2\x80\xA8 \xE2\x80\xA9", "\"caf\xC3\xA9 \\u2028 \\u2029\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(utils::json::Write(utils::json::Ordered(input)), expected);
    }
}

// What a terminal or a reader would take for a control is escaped in every
// document written; a reader of the JSON gets the same text back.
TEST(JsonWriting, C1AndBidiControlsAreEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"csi \xC2\x9B"
         "2J",
         R"("csi \u009b2J")"},
        {"\xC2\x80\xC2\x9F", R"("\u0080\u009f")"},
        {"not C1: \xC2\xA0 \xC3\x9B", "\"not C1: \xC2\xA0 \xC3\x9B\""},
        {"evil\xE2\x80\xAEgpj.exe", R"("evil\u202egpj.exe")"},
        {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", R"("\u202a\u2066\u2069")"},
        {"not bidi: \xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA",
         "\"not bidi: \xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA\""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(utils::json::Write(utils::json::Ordered(input)), expected);
        EXPECT_EQ(utils::json::WriteIndented(utils::json::Ordered(input)), expected);
        auto read = utils::json::Parse(expected);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->get<std::string>(), input);
    }
}

TEST(JsonWriting, IndentedKeepsEmptyContainersInline) {
    profiler::TraceResponse response;
    response.Traces = std::vector<Trace>{{"GET /", 12, "u", std::map<std::string, std::int64_t>{}, "id1"}};
    EXPECT_EQ(utils::json::WriteIndented(utils::json::EncodeValue(response)),
              "{\n  \"traces\": [\n    {\n      \"transaction\": \"GET /\",\n      \"wallTime\": 12,\n"
              "      \"url\": \"u\",\n      \"layers\": {},\n      \"id\": \"id1\"\n    }\n  ]\n}");
}

TEST(JsonReading, KeysMatchExactlyThenIgnoringCase) {
    Settings settings{"keep", std::nullopt, "old"};
    auto read =
        utils::json::Read(R"({"TOKEN":"upper","unknown":1,"apps":{"Acme/Shop":{"Organization":"Acme"}}})", settings);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(settings.Token, "upper");
    EXPECT_EQ(settings.EndpointBase, "old");  // missing key leaves the field
    ASSERT_TRUE(settings.Applications);
    EXPECT_EQ(settings.Applications->count("Acme/Shop"), 1u);  // map keys stay as written
    EXPECT_EQ(settings.Applications->at("Acme/Shop").Organization, "Acme");

    Settings exact;
    ASSERT_TRUE(utils::json::Read(R"({"Token":"fold","token":"exact"})", exact));
    EXPECT_EQ(exact.Token, "exact");
}

TEST(JsonReading, NullLeavesStringsAndMakesMapsAbsent) {
    Settings settings{"keep", std::map<std::string, Application>{}, "endpoint"};
    ASSERT_TRUE(utils::json::Read(R"({"token":null,"apps":null})", settings));
    EXPECT_EQ(settings.Token, "keep");
    EXPECT_FALSE(settings.Applications.has_value());
    Settings untouched{"keep", std::nullopt, ""};
    ASSERT_TRUE(utils::json::Read("null", untouched));
    EXPECT_EQ(untouched.Token, "keep");
}

TEST(JsonReading, WrongTypesFailButOtherFieldsAreFilled) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"transaction":"t","wallTime":1.5,"id":"x"})",
         "json: cannot unmarshal number into field \"wallTime\" of type int64"},
        {R"({"transaction":"t","wallTime":"12","id":"x"})",
         "json: cannot unmarshal string into field \"wallTime\" of type int64"},
        {R"({"transaction":"t","wallTime":9223372036854775808,"id":"x"})",
         "json: cannot unmarshal number into field \"wallTime\" of type int64"},
        {R"({"transaction":"t","layers":{"sql":"x"},"id":"x"})",
         "json: cannot unmarshal string into field \"layers\" of type int64"},
        {R"({"transaction":"t","layers":[],"id":"x"})",
         "json: cannot unmarshal array into field \"layers\" of type map"},
    };
    for (const auto& c : cases) {
        Trace trace;
        auto read = utils::json::Read(c.text, trace);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error);
        EXPECT_EQ(trace.Transaction, "t");
        EXPECT_EQ(trace.Id, "x");
    }
    Trace big;
    ASSERT_TRUE(utils::json::Read(R"({"wallTime":-9223372036854775808})", big));
    EXPECT_EQ(big.WallTime, INT64_MIN);
}

TEST(JsonReading, MalformedTextFailsAsAWhole) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "unexpected end of JSON input"},
        {"   ", "unexpected end of JSON input"},
        {R"({"token":"abc)", "unexpected end of JSON input"},
        {R"({"token":"abc"} x)", "invalid character 'x' at offset 17 of JSON input"},
        {std::string(1'000'000, '['), "unexpected end of JSON input"},
        {"[1,]", "invalid character ']' at offset 4 of JSON input"},
    };
    for (const auto& [text, error] : cases) {
        Settings settings;
        auto read = utils::json::Read(text, settings);
        ASSERT_FALSE(read) << text.substr(0, 40);
        EXPECT_EQ(read.error(), error);
    }
    Settings settings;
    EXPECT_EQ(utils::json::Read("[1]", settings).error(), "json: cannot unmarshal array into value of type Settings");
}

TEST(JsonReading, NoTextMakesTheReaderThrowOrStopEarly) {
    // Numbers beyond a double, a NUL byte that would end the text early: every
    // one is malformed input, reported as an error for every kind of record.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"wallTime":1e400})", "number out of range in JSON input"},
        {R"({"traces":[{"layers":{"sql":-1e999}}]})", "number out of range in JSON input"},
        {R"([1E+99999])", "number out of range in JSON input"},
        {std::string(R"({"apps":{}})") + '\0' + "junk", "invalid character '\\x00' at offset 12 of JSON input"},
        {std::string("\0", 1), "invalid character '\\x00' at offset 1 of JSON input"},
        {"{\"token\":\"a\"}\xff", "invalid character '\\xff' at offset 14 of JSON input"},
        {"\x80", "invalid character '\\x80' at offset 1 of JSON input"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        Settings settings;
        profiler::RunHistory history;
        profiler::TraceResponse traces;
        EXPECT_EQ(utils::json::Read(text, settings).error(), error);
        EXPECT_EQ(utils::json::Read(text, history).error(), error);
        EXPECT_EQ(utils::json::Read(text, traces).error(), error);
    }
}

}  // namespace
}  // namespace morvalen
