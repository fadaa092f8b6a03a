#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "profiler/run_history.hpp"
#include "support/in_process.hpp"
#include "targets.hpp"
#include "utils/json.hpp"

namespace morvalen::fuzz {

namespace {

// A private settings directory for `history` to read the input from.
struct HistoryDir {
    std::string path;

    HistoryDir() {
        std::string dir = (std::filesystem::temp_directory_path() / "morvalen-fuzz-history-XXXXXX").string();
        path = mkdtemp(dir.data()) ? dir : "/tmp";
    }
    ~HistoryDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

HistoryDir& historyDir() {
    static HistoryDir instance;
    return instance;
}

// Each entry as written, sorted: the same entries in any order compare equal.
std::vector<std::string> written(const std::vector<profiler::RecordedTrace>& traces) {
    std::vector<std::string> texts;
    texts.reserve(traces.size());
    for (const auto& trace : traces) texts.push_back(utils::json::Write(utils::json::EncodeValue(trace)));
    std::sort(texts.begin(), texts.end());
    return texts;
}

}  // namespace

// The input as run-history.json, shown by `history` in every shape: the
// summary, one transaction's series (of the first project's first entry) and
// JSON, through the command's own reader and renderers.
int HistoryReader(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = historyDir().path;
    std::ofstream(dir + "/run-history.json", std::ios::trunc | std::ios::binary)
        << std::string_view(AsText(data, size));
    const profiler::HistoryReading reading = profiler::ReadHistoryText(AsText(data, size));
    std::vector<std::vector<std::string>> commands = {{"history"}, {"history", "--format", "json"}};
    for (const auto& [project, traces] : reading.history) {
        if (traces.empty()) continue;
        commands.push_back({"history", project, "--transaction", traces.front().Transaction, "--limit", "3"});
        commands.push_back({"history", project, "--transaction", traces.front().Transaction, "--format", "json"});
        break;
    }
    testing::InProcessSetup setup;
    setup.env = {"PATH=/usr/bin:/bin", "HOME=" + dir, "MORVALEN_SETTINGS_DIR=" + dir};
    setup.clock = [] { return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 20'800); };
    for (const auto& args : commands) (void)testing::RunCommandLineInProcess(args, setup);
    return 0;
}

// The recording merge of a run into the input read as a history: every
// readable entry of the input is in what is written (while its project
// keeps at most the hundred newest), and what is written reads back whole.
int HistoryMerge(const std::uint8_t* data, std::size_t size) {
    profiler::HistoryReading reading = profiler::ReadHistoryText(AsText(data, size));
    if (reading.state == profiler::HistoryState::Malformed) return 0;
    const profiler::RunHistory input = reading.history;
    const std::string project = input.empty() ? "acme/shop" : input.begin()->first;
    std::vector<profiler::RecordedTrace> run = {
        {.Transaction = "GET /cart", .WallTime = 5, .Id = "r1", .RecordedAt = "2026-12-16T08:00:00Z"},
        {.Transaction = "GET /cart", .Id = "r2", .RecordedAt = "2026-12-16T08:00:00Z"},
    };
    const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 20'800);
    profiler::MergeRun(reading.history, project, run, now, {});
    for (const auto& [name, traces] : input) {
        const auto merged = written(reading.history.at(name));
        std::vector<std::string> expected = written(traces);
        if (name == project) {
            if (traces.size() + run.size() > profiler::kHistoryPerProject) continue;
            for (const auto& entry : written(run)) expected.push_back(entry);
            std::sort(expected.begin(), expected.end());
        }
        if (merged != expected) std::abort();
    }
    const std::string text = utils::json::Write(utils::json::EncodeValue(reading.history));
    const profiler::HistoryReading again = profiler::ReadHistoryText(text);
    if (again.state != profiler::HistoryState::Sound || again.history.size() != reading.history.size()) std::abort();
    for (const auto& [name, traces] : reading.history) {
        if (written(again.history.at(name)) != written(traces)) std::abort();
    }
    return 0;
}

}  // namespace morvalen::fuzz
