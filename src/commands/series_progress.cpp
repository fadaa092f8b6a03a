/*
 * Reports the progress of a series of runs, either as one line redrawn in place or as one log line
 * per finished run. RunStarting and RunEnded are called in pairs around each run: the first stores
 * the phase, number and start time, the second turns them into a duration and adds it to the
 * totals behind the estimate. WaitingForSummaries follows the runs. NoticesBesideProgress wraps
 * another stream and clears the drawn line before each write, so both must share one
 * SeriesProgress.
 */
#include "commands/series_progress.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

namespace {

constexpr std::int64_t kMillisecondsPerMinute = 60'000;

// Back to the line's start and erase it: the line is drawn anew.
constexpr const char* kEraseLine = "\r\x1b[K";

}  // namespace

std::string DurationText(std::chrono::milliseconds duration) {
    const std::int64_t ms = std::max<std::int64_t>(duration.count(), 0);
    if (ms < kMillisecondsPerMinute) return fmt::format("{}.{} s", ms / 1000, ms % 1000 / 100);
    const std::int64_t seconds = ms / 1000;
    return fmt::format("{} min {:02} s", seconds / 60, seconds % 60);
}

bool RedrawsProgress(bool errIsTerminal, std::string_view term, bool chatty) {
    return errIsTerminal && term != "dumb" && !chatty;
}

SeriesProgress::SeriesProgress(std::ostream& err, Clock now, bool redraw, std::int64_t warmups, std::int64_t samples,
                               const std::string& label, bool atMost)
    : err_(err),
      now_(std::move(now)),
      redraw_(redraw),
      warmups_(warmups),
      samples_(samples),
      of_(atMost ? fmt::format("at most {}", samples) : fmt::format("{}", samples)),
      label_(utils::ForTerminal(label)),
      start_(now_()) {}

// With a label the text follows a colon, so its first letter is lowered.
std::string SeriesProgress::start(std::string_view what) const {
    if (label_.empty()) return fmt::format("[Morvalen] {}", what);
    std::string lower(what);
    if (!lower.empty()) lower.front() = utils::ToLowerAscii(lower.front());
    return fmt::format("[Morvalen] {}: {}", label_, lower);
}

std::chrono::milliseconds SeriesProgress::elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start_);
}

void SeriesProgress::draw(const std::string& line) {
    err_ << kEraseLine << line << std::flush;
    drawn_ = true;
}

void SeriesProgress::Clear() {
    // Without a drawn line nothing is written, which keeps escape codes out of a log.
    if (!drawn_) return;
    err_ << kEraseLine << std::flush;
    drawn_ = false;
}

void SeriesProgress::RunStarting(RunPhase phase, std::int64_t number, bool profiled) {
    // Stored even when nothing is drawn, because RunEnded needs these values for its log line.
    phase_ = phase;
    number_ = number;
    profiled_ = profiled;
    runStart_ = now_();
    if (!redraw_) return;
    std::string line = fmt::format("{} {} of {}", start(phase == RunPhase::WarmUp ? "warm-up" : "run"), number,
                                   phase == RunPhase::WarmUp ? fmt::format("{}", warmups_) : of_);
    if (phase == RunPhase::Run && !profiled) line += " (not profiled)";
    line += fmt::format(", {} elapsed", DurationText(elapsed()));
    // With no finished run there is no average, and the division below would be by zero.
    if (finished_ > 0) {
        // The runs so far, warm-ups included, are the estimate of those left.
        const std::int64_t left = std::max<std::int64_t>(warmups_ + samples_ - finished_, 0);
        // The average is taken before multiplying: 4 runs in 6,800 ms with 18 left give 1,700 * 18
        // = 30,600 ms, "30.6 s". The run now starting counts among those left.
        line += fmt::format(", about {} left, last run {}", DurationText(finishedTime_ / finished_ * left),
                            DurationText(lastRun_));
    }
    draw(line);
}

void SeriesProgress::RunEnded() {
    lastRun_ = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - runStart_);
    finishedTime_ += lastRun_;
    ++finished_;
    if (redraw_) return;  // the next run or the wait draws the line
    const std::string duration = DurationText(lastRun_);
    if (phase_ == RunPhase::WarmUp) {
        err_ << fmt::format("{} {} of {}: {}\n", start("Warm-up run"), number_, warmups_, duration);
    } else if (profiled_) {
        err_ << fmt::format("{} {} of {}: {}\n", start("Profiling run"), number_, of_, duration);
    } else {
        err_ << fmt::format("{} {} of {} (not profiled): {}\n", start("Run"), number_, of_, duration);
    }
    err_.flush();
}

void SeriesProgress::WaitingForSummaries(std::size_t runs) {
    if (!redraw_) {
        err_ << start(runs == 1 ? "Waiting for summary from backend..\n" : "Waiting for summaries from backend..\n")
             << std::flush;
        return;
    }
    std::string line = fmt::format("{}, {} elapsed", start("waiting for summaries"), DurationText(elapsed()));
    if (finished_ > 0) line += ", last run " + DurationText(lastRun_);
    draw(line);
}

// The base is constructed before buffer_, so it is handed only the address here.
NoticesBesideProgress::NoticesBesideProgress(std::ostream& target, SeriesProgress* progress)
    : std::ostream(&buffer_), buffer_(target, progress) {}

NoticesBesideProgress::Buffer::int_type NoticesBesideProgress::Buffer::overflow(int_type c) {
    // End-of-file carries no character to write; not_eof reports success without touching the
    // target.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize NoticesBesideProgress::Buffer::xsputn(const char* s, std::streamsize n) {
    // The progress line stays away until the next draw. A null progress makes this a plain
    // pass-through.
    if (progress_ != nullptr) progress_->Clear();
    target_.write(s, n);
    return target_ ? n : 0;
}

// The stream calls it on flush.
// cppcheck-suppress unusedFunction
int NoticesBesideProgress::Buffer::sync() {
    // The -1 tells the stream that its flush failed.
    target_.flush();
    return target_ ? 0 : -1;
}

}  // namespace morvalen::commands
