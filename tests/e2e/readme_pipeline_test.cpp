// The README's GitLab pipeline, run as written: the `script:` lines of its
// perf jobs are taken from the README and executed in bash, one job after
// the other in a job directory of their own, as a runner executes them, with
// the built binary on PATH (in place of the package that `before_script`
// installs), the stand-in as the service and as the job artifacts API, and
// PERF_URL (which the README sets per job) naming a page of the stand-in.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

// The YAML block after `marker` in `markdown`.
std::string yamlBlockAfter(const std::string& markdown, const std::string& marker) {
    const auto at = markdown.find(marker);
    if (at == std::string::npos) return "";
    const auto open = markdown.find("```yaml\n", at);
    if (open == std::string::npos) return "";
    const auto start = open + 8;
    const auto close = markdown.find("\n```", start);
    return close == std::string::npos ? "" : markdown.substr(start, close - start + 1);
}

std::size_t indentOf(const std::string& line) { return line.find_first_not_of(' '); }

// A plain or single-quoted YAML scalar spread over lines: folded with blanks.
std::string scalar(std::string text) {
    if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return text;
    text = text.substr(1, text.size() - 2);
    for (std::size_t at = 0; (at = text.find("''", at)) != std::string::npos; ++at) text.erase(at, 1);
    return text;
}

// The script lines of each job of a pipeline written in the README's style:
// jobs at the left margin, "script:" one level in, its items "- " one level
// deeper, continuation lines indented beyond the dash.
std::map<std::string, std::vector<std::string>> scriptsOf(const std::string& yaml) {
    std::map<std::string, std::vector<std::string>> jobs;
    std::string job;
    bool inScript = false;
    std::size_t itemIndent = 0;
    std::istringstream lines(yaml);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t indent = indentOf(line);
        if (indent == std::string::npos) continue;
        const std::string text = line.substr(indent);
        if (indent == 0) {
            job = text.substr(0, text.find(':'));
            inScript = false;
        } else if (text == "script:") {
            inScript = true;
            itemIndent = 0;
        } else if (inScript && text.starts_with("#")) {
            continue;
        } else if (inScript && text.starts_with("- ") && (itemIndent == 0 || indent == itemIndent)) {
            itemIndent = indent;
            jobs[job].push_back(text.substr(2));
        } else if (inScript && indent > itemIndent && !jobs[job].empty()) {
            jobs[job].back() += " " + text;
        } else {
            inScript = false;
        }
    }
    for (auto& [name, script] : jobs) {
        for (auto& item : script) item = scalar(item);
    }
    return jobs;
}

class ReadmePipeline : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        const std::string readme = ReadFile(std::string(MORVALEN_SOURCE_DIR) + "/README.md");
        jobs = scriptsOf(yamlBlockAfter(readme, "GitLab (`.gitlab-ci.yml`)"));
        jobEnv = WithMorvalenOnPath(env, scratch);
        for (const std::string& entry : std::vector<std::string>{
                 "MORVALEN_TOKEN=" + std::string(kToken), "MORVALEN_ENDPOINT=" + service->BaseUrl(),
                 "PERF_URL=" + service->BaseUrl() + "/shop/cart", "CI_JOB_TOKEN=job-token-1",
                 "CI_API_V4_URL=" + service->BaseUrl() + "/api/v4", "CI_PROJECT_ID=42", "CI_DEFAULT_BRANCH=main"})
            jobEnv.push_back(entry);
    }

    // Runs the job's script lines in bash in `dir`, stopping at the first
    // that fails, as a runner does.
    CliResult RunJob(const std::string& job, const std::string& dir) {
        fs::create_directories(dir);
        std::string script = "set -eo pipefail\ncd '" + dir + "'\n";
        for (const auto& line : jobs.at(job)) script += line + "\n";
        return RunProgram("/bin/bash", {"bash", "-c", script}, jobEnv);
    }

    void ScriptTotals(std::int64_t first) {
        std::vector<standin::ScriptedTraces> runs;
        for (std::int64_t i = 0; i < 10; ++i) {
            runs.push_back({fmt::format(R"([{{"transaction":"GET /shop/cart","wallTime":{},"url":"https://t/{}",)"
                                        R"("layers":{{"sql":5}},"id":"t{}"}}])",
                                        first + i, first + i, first + i)});
        }
        service->ScriptTracesInOrder(runs);
    }

    std::map<std::string, std::vector<std::string>> jobs;
    std::vector<std::string> jobEnv;
};

TEST_F(ReadmePipeline, TheMainJobRecordsAndASlowerMergeRequestFails) {
    ASSERT_EQ(jobs.count("perf-main"), 1u);
    ASSERT_EQ(jobs.count("perf-merge-request"), 1u);
    const std::string artifact = "/api/v4/projects/42/jobs/artifacts/main/raw/main.json";

    // The first merge request: no main-branch report yet, so no verdict, and a green job.
    const std::string first = scratch / "first-merge-request";
    ScriptTotals(100);
    const auto early = RunJob("perf-merge-request", first);
    EXPECT_EQ(early.status, 0) << early.out << early.err;
    EXPECT_NE(early.err.find("[Morvalen] Performance budget not checked: "), std::string::npos) << early.err;
    EXPECT_TRUE(fs::exists(first + "/perf-junit.xml"));

    // The main branch's job keeps its figures in the log and the report in main.json.
    const std::string main = scratch / "main";
    ScriptTotals(100);
    const auto recorded = RunJob("perf-main", main);
    ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
    EXPECT_NE(recorded.out.find("Samples:              10 of 10\n"), std::string::npos) << recorded.out;
    ASSERT_TRUE(fs::exists(main + "/main.json"));
    EXPECT_NE(ReadFile(main + "/main.json").find("\"GET /shop/cart\""), std::string::npos);

    // A merge request 30 % slower than the main branch fails with status 5 and writes every report.
    service->Script(artifact, {200, ReadFile(main + "/main.json")});
    const std::string slower = scratch / "merge-request";
    ScriptTotals(130);
    const auto failed = RunJob("perf-merge-request", slower);
    EXPECT_EQ(failed.status, 5) << failed.out << failed.err;
    EXPECT_NE(failed.err.find("Error: performance budget exceeded: GET /shop/cart"), std::string::npos) << failed.err;
    for (const std::string file : {"main.json", "mr.json", "perf.md", "perf-junit.xml"})
        EXPECT_TRUE(fs::exists(slower + "/" + file)) << file;
    const auto fetched = service->RequestsTo(artifact);
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.back().Header("JOB-TOKEN"), "job-token-1");
    EXPECT_EQ(fetched.back().target, artifact + "?job=perf-main");
}

// The README's merge-request job with --reference: the main branch's
// deployment measured in the same job, no report from another pipeline.
TEST_F(ReadmePipeline, TheReferenceJobFailsASlowerMergeRequestOnItsOwn) {
    const std::string readme = ReadFile(std::string(MORVALEN_SOURCE_DIR) + "/README.md");
    jobs = scriptsOf(yamlBlockAfter(readme, "**Merge requests measured against the main branch in the same job**"));
    ASSERT_EQ(jobs.count("perf-merge-request-paired"), 1u);
    jobEnv.push_back("MAIN_URL=" + service->BaseUrl() + "/shop/cart?main");
    // Sessions in run order, pairs R C, C R, ...: the merge request 30 % slower.
    std::vector<standin::ScriptedTraces> runs;
    for (std::int64_t pair = 1; pair <= 10; ++pair) {
        for (const bool reference : pair % 2 == 1 ? std::vector{true, false} : std::vector{false, true}) {
            const std::int64_t total = (reference ? 100 : 130) + pair % 3;
            runs.push_back({fmt::format(R"([{{"transaction":"GET /shop/cart","wallTime":{0},"url":"https://t/{0}",)"
                                        R"("layers":{{"sql":5}},"id":"t{0}"}}])",
                                        total)});
        }
    }
    service->ScriptTracesInOrder(runs);
    const std::string dir = scratch / "paired";
    const auto failed = RunJob("perf-merge-request-paired", dir);
    EXPECT_EQ(failed.status, 5) << failed.out << failed.err;
    EXPECT_NE(failed.err.find("Error: performance budget exceeded: GET /shop/cart: median response time 131 ms "
                              "against the reference 101 ms"),
              std::string::npos)
        << failed.err;
    // Warm-ups and runs of both sides, the main branch's as often as the merge request's.
    std::size_t main = 0;
    for (const auto& page : service->RequestsTo("/shop/cart")) {
        if (page.target.ends_with("?main")) ++main;
    }
    EXPECT_EQ(main, 12u);
    EXPECT_EQ(service->RequestsTo("/shop/cart").size(), 24u);
    for (const std::string file : {"mr.json", "perf.md", "perf-junit.xml"})
        EXPECT_TRUE(fs::exists(dir + "/" + file)) << file;
}

}  // namespace
}  // namespace morvalen::testing
