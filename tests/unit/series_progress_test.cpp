/*
 * Moves a hand-held clock between calls to the progress object and compares the exact text it
 * leaves in a string stream. The terminal tests expect a carriage return and erase sequence in
 * front of each redrawn line, while the log test expects whole lines without them. Calls come in
 * pairs, a start and an end, and the time between them becomes the duration shown. State carries
 * over from call to call, so the elapsed time and the time left depend on the order of the steps.
 */
#include "commands/series_progress.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace morvalen::commands {
namespace {

using std::chrono::milliseconds;

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    SeriesProgress::Clock Function() {
        // Captures `this`, so the clock must stay in place for as long as the progress object
        // calls it. Each test therefore declares its clock first.
        return [this] { return now; };
    }
};

TEST(SeriesProgress, OnATerminalOneLineIsRedrawnWithTheTimeLeftAndCleared) {
    ManualClock clock;
    std::ostringstream err;
    SeriesProgress progress(err, clock.Function(), true, 1, 3);
    const std::vector<std::pair<std::function<void()>, std::string>> steps = {
        {[&] { progress.RunStarting(RunPhase::WarmUp, 1, false); }, "\r\x1b[K[Morvalen] warm-up 1 of 1, 0.0 s elapsed"},
        {[&] {
             // The warm-up counts towards the estimate: one ended run of 2.0 s with three still to
             // go gives about 6.0 s.
             clock.now += milliseconds(2000);
             progress.RunEnded();
             progress.RunStarting(RunPhase::Run, 1, true);
         },
         "\r\x1b[K[Morvalen] run 1 of 3, 2.0 s elapsed, about 6.0 s left, last run 2.0 s"},
        {[&] {
             // Two runs ended in 3.0 s, 1.5 s each on average, so the two left need about 3.0 s.
             // Clear adds an erase sequence of its own before the one of the new line.
             clock.now += milliseconds(1000);
             progress.RunEnded();
             progress.Clear();
             progress.RunStarting(RunPhase::Run, 2, false);
         },
         "\r\x1b[K\r\x1b[K[Morvalen] run 2 of 3 (not profiled), 3.0 s elapsed, about 3.0 s left, last run 1.0 s"},
        {[&] {
             // Elapsed is 124.5 s and the last run 121.5 s; from a minute on, whole seconds are
             // shown and the fraction is cut, giving 04 and 01.
             clock.now += milliseconds(121'500);
             progress.RunEnded();
             progress.WaitingForSummaries(2);
         },
         "\r\x1b[K[Morvalen] waiting for summaries, 2 min 04 s elapsed, last run 2 min 01 s"},
        {[&] { progress.Clear(); }, "\r\x1b[K"},
        {[&] { progress.Clear(); }, ""},  // nothing drawn, nothing to clear
    };
    for (const auto& [step, shown] : steps) {
        // Emptied before the step, so the comparison sees only what that step wrote.
        err.str("");
        step();
        EXPECT_EQ(err.str(), shown);
    }
}

TEST(SeriesProgress, InALogEachRunIsOneLineWithItsDuration) {
    ManualClock clock;
    std::ostringstream err;
    SeriesProgress progress(err, clock.Function(), false, 2, 10);
    const auto run = [&](RunPhase phase, std::int64_t number, bool profiled, int ms) {
        progress.RunStarting(phase, number, profiled);
        clock.now += milliseconds(ms);
        progress.RunEnded();
    };
    run(RunPhase::WarmUp, 1, false, 80);
    run(RunPhase::Run, 1, true, 1750);
    // Exactly 60 s already takes the form with minutes. The shorter durations are cut, not
    // rounded: 1750 ms reads 1.7 s and 80 ms reads 0.0 s.
    run(RunPhase::Run, 2, false, 60'000);
    progress.WaitingForSummaries(2);
    // Leaves no trace in the expected text, as a log has no line to erase.
    progress.Clear();
    EXPECT_EQ(err.str(),
              "[Morvalen] Warm-up run 1 of 2: 0.0 s\n"
              "[Morvalen] Profiling run 1 of 10: 1.7 s\n"
              "[Morvalen] Run 2 of 10 (not profiled): 1 min 00 s\n"
              "[Morvalen] Waiting for summaries from backend..\n");
}

TEST(SeriesProgress, RedrawsOnlyOnATerminalThatCanAndWithoutTheCommandsOutput) {
    EXPECT_TRUE(RedrawsProgress(true, "xterm-256color", false));
    EXPECT_TRUE(RedrawsProgress(true, "", false));
    // One objection is enough to turn redrawing off: a dumb terminal here, no terminal or the
    // command's output in the next two. An empty terminal name is no objection.
    EXPECT_FALSE(RedrawsProgress(true, "dumb", false));
    EXPECT_FALSE(RedrawsProgress(false, "xterm", false));
    EXPECT_FALSE(RedrawsProgress(true, "xterm", true));
}

TEST(SeriesProgress, NoticesClearTheLineFirst) {
    ManualClock clock;
    std::ostringstream err;
    std::ostringstream out;
    SeriesProgress progress(err, clock.Function(), true, 0, 2);
    progress.RunStarting(RunPhase::Run, 1, true);
    NoticesBesideProgress notices(out, &progress);
    // Three insertions, but a single erase sequence in `err`: once the line is gone, later writes
    // find nothing to clear. The notice itself goes to `out`.
    notices << "Re-run this command" << '\n' << std::flush;
    EXPECT_EQ(err.str(), "\r\x1b[K[Morvalen] run 1 of 2, 0.0 s elapsed\r\x1b[K");
    EXPECT_EQ(out.str(), "Re-run this command\n");
    // Without a progress object the text passes straight through.
    NoticesBesideProgress plain(out, nullptr);
    plain << "x";
    EXPECT_EQ(out.str(), "Re-run this command\nx");
}

}  // namespace
}  // namespace morvalen::commands
