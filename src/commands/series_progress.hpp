#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

// What a gate shows on standard error while it makes its runs and waits for
// their summaries. Standard output is the report's alone.
namespace morvalen::commands {

enum class RunPhase { WarmUp, Run };

class SeriesProgress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `redraw`: one line redrawn in place (a terminal); else one line per run
    // and one when the wait for summaries starts (a log).
    // `label`: the gate file's scenario, named on every line ("cart: run 3 of 20").
    // `atMost`: the series may stop before `samples` ("run 7 of at most 40").
    SeriesProgress(std::ostream& err, Clock now, bool redraw, std::int64_t warmups, std::int64_t samples,
                   const std::string& label = {}, bool atMost = false);

    void RunStarting(RunPhase phase, std::int64_t number, bool profiled);
    void RunEnded();
    // Before the wait starts, so that a log shows what the job waits for.
    void WaitingForSummaries(std::size_t runs);
    // Takes the redrawn line away, before the report or a notice is printed.
    void Clear();

private:
    [[nodiscard]] std::chrono::milliseconds elapsed() const;
    // "[Morvalen] Profiling run", or "[Morvalen] cart: profiling run" with a label.
    [[nodiscard]] std::string start(std::string_view what) const;
    void draw(const std::string& line);

    std::ostream& err_;
    Clock now_;
    bool redraw_;
    bool drawn_ = false;
    std::int64_t warmups_;
    std::int64_t samples_;
    std::string of_;  // "40" or "at most 40"
    std::string label_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point runStart_{};
    RunPhase phase_ = RunPhase::Run;
    std::int64_t number_ = 0;
    bool profiled_ = false;
    std::int64_t finished_ = 0;
    std::chrono::milliseconds finishedTime_{0};
    std::chrono::milliseconds lastRun_{0};
};

// Whether standard error can take a line redrawn in place: a terminal whose
// TERM is not "dumb", and no wrapped command's output shown on it.
[[nodiscard]] bool RedrawsProgress(bool errIsTerminal, std::string_view term, bool chatty);

// A stream for the notices printed while the runs are made: each write first
// clears the progress line, so that no notice lands on it.
class NoticesBesideProgress : public std::ostream {
public:
    NoticesBesideProgress(std::ostream& target, SeriesProgress* progress);

private:
    class Buffer : public std::streambuf {
    public:
        Buffer(std::ostream& target, SeriesProgress* progress) : target_(target), progress_(progress) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;

    private:
        std::ostream& target_;
        SeriesProgress* progress_;
    };
    Buffer buffer_;
};

// A duration as a reader of progress wants it: "1.7 s", "2 min 05 s".
[[nodiscard]] std::string DurationText(std::chrono::milliseconds duration);

}  // namespace morvalen::commands
