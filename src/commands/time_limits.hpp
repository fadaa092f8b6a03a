#pragma once

#include <chrono>
#include <cstddef>

// How long a command waits for one answer of the service where someone is
// waiting on it. Everywhere else the transport's limits apply (TCP 30 s, TLS
// 10 s, and fewer than 30 bytes in 30 s once the request is under way), so a
// slow but moving answer completes, and kRequestTimeLimit bounds the whole
// request, so that one trickling just fast enough cannot hold a command.
namespace morvalen::commands {

// Every request of the service, redirects included, where no shorter limit
// below applies: a real answer, even a settings answer of megabytes on a
// slow line, is done in well under a minute.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{60'000};

// <TAB> of a project name: a shell that freezes longer than a moment is
// worse than a completion that offers nothing.
inline constexpr std::chrono::milliseconds kCompletionTimeLimit{3'000};

// Each request of `doctor`: it is asked when something is wrong, and must
// finish with a FAIL rather than hang like the command it diagnoses.
inline constexpr std::chrono::milliseconds kDoctorTimeLimit{10'000};

// `run --fail-open`, the settings load and the profiling-session request: the
// job must start soon when the service is out; a healthy service answers in
// well under a second.
inline constexpr std::chrono::milliseconds kFailOpenTimeLimit{10'000};

// The wait for trace summaries after the command has ended and its status
// waits to be returned: rounds of one request per run still without a
// summary, each after a pause (the first counted from the end of the last
// run), the requests of a round at the same time over a few connections,
// each within its own limit, and no request started once the whole wait has
// lasted its limit (a series of 100 runs must not wait 100 times as long).
inline constexpr int kSummaryPollRounds = 5;
inline constexpr std::size_t kSummaryPollConnections = 6;
inline constexpr std::chrono::milliseconds kSummaryPollPause{1'000};
inline constexpr std::chrono::milliseconds kSummaryPollTimeLimit{5'000};
inline constexpr std::chrono::milliseconds kSummaryWaitTimeLimit{30'000};

// Recording in the run history while another run holds its lock (a
// recording holds it for a moment): a line after the notice, and nothing
// recorded after the limit, so a stuck process cannot hold a job for ever.
inline constexpr std::chrono::milliseconds kHistoryLockNotice{2'000};
inline constexpr std::chrono::milliseconds kHistoryLockTimeLimit{30'000};

// A cancelled series (SIGTERM, SIGINT, SIGHUP, SIGQUIT to the tool) still
// collects the summaries of the runs it made, for at most this long in all:
// a CI runner sends SIGKILL some seconds after its SIGTERM.
inline constexpr std::chrono::milliseconds kCancelledSummaryTimeLimit{5'000};
// Copies of one cancel that arrive closer together than this are one signal
// (`timeout` signals its child and then the whole group); a later signal
// ends the tool at once.
inline constexpr std::chrono::milliseconds kRepeatedSignalMerge{500};

}  // namespace morvalen::commands
