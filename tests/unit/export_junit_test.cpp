// JUnit read through a JUnit schema with xmllint.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "profiler/export_junit.hpp"
#include "support/cli_runner.hpp"
#include "support/report_cases.hpp"
#include "support/report_files.hpp"

namespace morvalen::profiler {
namespace {

using testing::Check;
using testing::ScratchDir;
using testing::Verdicts;

// Returns the path so that the call can stand inside the call of the checker. The file lies in
// scratch, which has to outlast its use.
std::string Write(const ScratchDir& scratch, const std::string& name, const std::string& content) {
    std::string path = scratch / name;
    testing::WriteFile(path, content);
    return path;
}

// In the failed verdict 2 failed, 1 skipped and 1 passed check make 4 tests. A verdict that was
// not checked has no checks, yet gives one test case named budget with an error, so its suite is
// not empty.
TEST(JunitExport, IsValidAgainstTheJunitSchemaAndCountsEachCheck) {
    ScratchDir scratch;
    struct Expected {
        std::string counts;
        std::vector<std::string> children;
    };
    const std::map<std::string, Expected> expected = {
        {"failed",
         {R"(tests="4" failures="2" errors="0" skipped="1")",
          {R"(name="max-response-time"/>)", R"(name="max-layer sql|&lt;b&gt;">)",
           "<failure message=", R"(name="max-layer redis">)", "<skipped message=", R"(name="max-regression">)"}}},
        {"passed", {R"(tests="1" failures="0" errors="0" skipped="0")", {R"(name="max-response-time"/>)"}}},
        {"not checked",
         {R"(tests="1" failures="0" errors="1" skipped="0")",
          {R"(<testcase classname="acme/shop" name="budget">)",
           R"(<error message="run 2 exited with status 3 &lt;&amp;&gt; 100%"/>)"}}},
        {"none", {R"(tests="0" failures="0" errors="0" skipped="0")", {}}},
    };
    for (const auto& [label, verdict] : Verdicts()) {
        SCOPED_TRACE(label);
        const std::string xml = ReportJunit(testing::ReportOf({}, verdict));
        const auto result = testing::CheckJunitFile(Write(scratch, "j.xml", xml));
        EXPECT_EQ(result.status, 0) << result.err << xml;
        // Matching the opening tag up to its > pins the counts and leaves no room for another
        // attribute after them.
        EXPECT_NE(xml.find(R"(<testsuite name="morvalen performance budget" )" + expected.at(label).counts + ">"),
                  std::string::npos)
            << xml;
        // Each search starts where the last match began, so the children must appear in the listed
        // order. Once one is missing, at is npos and the searches after it fail as well.
        std::size_t at = 0;
        for (const auto& child : expected.at(label).children) {
            at = xml.find(child, at);
            EXPECT_NE(at, std::string::npos) << child << "\n" << xml;
        }
        // No raw control character but line feeds between elements.
        // No control character but tab and line feed.
        EXPECT_TRUE(std::none_of(xml.begin(), xml.end(), [](char c) {
            // char may be signed, and a UTF-8 byte above 0x7f would then be negative and count as
            // below 0x20.
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7f;
        })) << xml;
    }
}

TEST(JunitExport, KeepsTheXmlWellFormedWhateverTheNames) {
    ScratchDir scratch;
    // Invalid UTF-8, C0 and C1 controls, a non-character, quotes: all either escaped or removed.
    const std::string name = std::string("a\x01\x7f\xc2\x85\xef\xbf\xbe\xff\"'\t\r\nb");
    BudgetCheck check = Check("max-response-time", "fail");
    check.transaction = name;
    const std::string xml = ReportJunit({.project = name, .budget = {std::string(kBudgetFailed), "", {check}}});
    const auto result = testing::CheckJunitFile(Write(scratch, "j.xml", xml));
    EXPECT_EQ(result.status, 0) << result.err << xml;
    // One U+FFFD is left of the controls and invalid bytes, and the carriage return is gone. Tab
    // and line feed are written as character references, because an XML parser turns raw ones in
    // an attribute into spaces.
    EXPECT_NE(xml.find("classname=\"a\xef\xbf\xbd&quot;&apos;&#9;&#10;b\""), std::string::npos) << xml;
}

}  // namespace
}  // namespace morvalen::profiler
