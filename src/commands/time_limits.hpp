#pragma once

#include <chrono>

// How long a command waits for one answer of the service where someone is
// waiting on it. Everywhere else only the transport's limits apply (TCP 30 s,
// TLS 10 s, and fewer than 30 bytes in 30 s once the request is under way), so a slow
// but moving answer completes.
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

// Each summary poll of `run`: the command has ended and its status waits to
// be returned; five seconds of polling are the designed wait for a summary.
inline constexpr std::chrono::milliseconds kSummaryPollTimeLimit{5'000};

}  // namespace morvalen::commands
