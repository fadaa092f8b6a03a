#pragma once

#include <chrono>

// How long a command waits for one answer of the service where someone is
// waiting on it. Everywhere else only the transport's limits apply (TCP 30 s,
// TLS 10 s, and fewer than 30 bytes in 30 s once the request is under way), so
// a slow but moving answer completes.
namespace morvalen::commands {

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
// summary, each after a pause, each request within its own limit, and no
// round started once the whole wait has lasted its limit (a series of 100
// runs must not wait 100 times as long).
inline constexpr int kSummaryPollRounds = 5;
inline constexpr std::chrono::milliseconds kSummaryPollPause{1'000};
inline constexpr std::chrono::milliseconds kSummaryPollTimeLimit{5'000};
inline constexpr std::chrono::milliseconds kSummaryWaitTimeLimit{30'000};

// Recording in the run history while another run holds its lock (a
// recording holds it for a moment): a line after the notice, and nothing
// recorded after the limit, so a stuck process cannot hold a job for ever.
inline constexpr std::chrono::milliseconds kHistoryLockNotice{2'000};
inline constexpr std::chrono::milliseconds kHistoryLockTimeLimit{30'000};

}  // namespace morvalen::commands
