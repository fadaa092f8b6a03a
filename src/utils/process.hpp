#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvalen::utils {

// Where a child's standard stream goes.
enum class Stream {
    Inherit,  // the parent's own stream
    Capture,  // collected into ProcessResult (for stdin: fed from ProcessSpec::input)
    Null,     // the null device
    Error,    // the parent's standard error (for stdout: keeps the parent's stdout for its own document)
};

struct ProcessSpec {
    std::string path = {};               // the program to start; never searched for
    std::vector<std::string> argv = {};  // argv[0] included
    std::vector<std::string> env = {};   // the child's whole environment
    Stream in = Stream::Inherit;
    Stream out = Stream::Inherit;
    Stream err = Stream::Inherit;
    std::string input = {};             // written to stdin when `in` is Capture
    std::string workingDirectory = {};  // empty: the parent's
    // When set, a child still running after this long is killed and the run fails.
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
    // While the child runs, SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to this
    // process are passed on to the child instead of ending this process, so a
    // supervisor's or `kill`'s signal never leaves the child running alone.
    // (However this process ends, every child is killed with it.)
    bool forwardSignals = false;
    // When set, a child that prints more than this on a captured stream is
    // killed and the run fails: what a probe prints is read whole into memory.
    std::optional<std::size_t> captureLimit = std::nullopt;
};

struct ProcessResult {
    int exitCode = 0;           // valid when `signal` is empty
    std::optional<int> signal;  // the signal that ended the child
    std::string out;
    std::string err;

    [[nodiscard]] bool Succeeded() const { return !signal && exitCode == 0; }
    // "exit status 3" or "signal: killed", as shells and logs describe an ending.
    [[nodiscard]] std::string Describe() const;
};

// Starts the program without a shell, waits for it and reports how it ended.
// The parent's own descriptors beyond the standard three never reach the child.
// The error is a failure to start or to wait.
[[nodiscard]] std::expected<ProcessResult, std::string> RunProcess(const ProcessSpec& launch);

// While it exists, the first SIGTERM, SIGINT, SIGHUP or SIGQUIT this process
// receives is recorded (and passed on to a running child) instead of ending
// it, so that a series can stop and still report; a later one ends the
// process at once, by that signal. Copies closer together than `merge` are
// one signal (`timeout` signals its child and then its whole group). One at a
// time.
class CancelOnSignals {
public:
    explicit CancelOnSignals(std::chrono::milliseconds merge);
    ~CancelOnSignals();
    CancelOnSignals(const CancelOnSignals&) = delete;
    CancelOnSignals& operator=(const CancelOnSignals&) = delete;

private:
    struct Handlers;
    std::unique_ptr<Handlers> handlers_;
};

// The signal that cancelled the series under the current CancelOnSignals.
[[nodiscard]] std::optional<int> CancelSignal();

// "SIGTERM", "SIGSEGV": a signal's name as logs and reports give it.
[[nodiscard]] std::string SignalName(int sig);

// How commands start programs; tests may hand in their own.
using ProcessRunner = std::function<std::expected<ProcessResult, std::string>(const ProcessSpec&)>;

}  // namespace morvalen::utils
