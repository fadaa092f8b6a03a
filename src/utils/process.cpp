#include "utils/descriptor.hpp"
#include "utils/process.hpp"

#include "utils/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <tuple>

namespace morvalen::utils {

namespace {

std::string signalName(int sig) {
    switch (sig) {
        case SIGHUP: return "hangup";
        case SIGINT: return "interrupt";
        case SIGQUIT: return "quit";
        case SIGILL: return "illegal instruction";
        case SIGTRAP: return "trace/breakpoint trap";
        case SIGABRT: return "aborted";
        case SIGBUS: return "bus error";
        case SIGFPE: return "floating point exception";
        case SIGKILL: return "killed";
        case SIGUSR1: return "user defined signal 1";
        case SIGSEGV: return "segmentation fault";
        case SIGUSR2: return "user defined signal 2";
        case SIGPIPE: return "broken pipe";
        case SIGALRM: return "alarm clock";
        case SIGTERM: return "terminated";
        default: {
            const char* text = strsignal(sig);
            return text ? text : fmt::format("signal {}", sig);
        }
    }
}

struct Pipe {
    Descriptor ends[2];
    bool Open() {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        ends[0] = Descriptor(fds[0]);
        ends[1] = Descriptor(fds[1]);
        return true;
    }
    [[nodiscard]] int Fd(int end) const { return ends[end].Get(); }
    void Close(int end) { ends[end].Reset(); }
};

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

enum class Pumped { Drained, DeadlinePassed, TooMuchOutput };

// Feeds stdin and drains stdout/stderr together so that no pipe fills up.
Pumped pump(Pipe& in, const std::string& input, Pipe& out, std::string& outText, Pipe& err, std::string& errText,
            std::optional<std::chrono::steady_clock::time_point> deadline, std::optional<std::size_t> limit) {
    std::size_t written = 0;
    if (in.Fd(1) >= 0 && input.empty()) in.Close(1);
    std::array<char, 65536> buffer{};
    while (in.Fd(1) >= 0 || out.Fd(0) >= 0 || err.Fd(0) >= 0) {
        std::array<pollfd, 3> polls{{{in.Fd(1), POLLOUT, 0}, {out.Fd(0), POLLIN, 0}, {err.Fd(0), POLLIN, 0}}};
        int wait = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Pumped::DeadlinePassed;
            wait = static_cast<int>(left.count());
        }
        int ready = poll(polls.data(), polls.size(), wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Pumped::Drained;
        }
        if (ready == 0) continue;
        if (polls[0].revents != 0) {
            ssize_t n = write(in.Fd(1), input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 || written == input.size()) in.Close(1);
        }
        for (auto [index, pipe, text] : {std::tuple{1uz, &out, &outText}, std::tuple{2uz, &err, &errText}}) {
            if (polls[index].revents == 0) continue;
            ssize_t n = read(pipe->Fd(0), buffer.data(), buffer.size());
            if (n > 0) {
                if (limit && static_cast<std::size_t>(n) > *limit - std::min(*limit, text->size()))
                    return Pumped::TooMuchOutput;
                text->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                pipe->Close(0);
            }
        }
    }
    return Pumped::Drained;
}

// Waits for the child. With a deadline, returns false once it has passed and
// the child, still running, has been killed and reaped.
bool waitForChild(pid_t pid, int& status, std::optional<std::chrono::steady_clock::time_point> deadline,
                  int& waitError) {
    for (;;) {
        pid_t done = waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) {
            waitError = errno;
            return true;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        if (deadline) usleep(2000);
    }
}

// The signals a supervisor, `timeout`, `kill` or a closing session use to end a program.
constexpr std::array kForwardedSignals{SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// What the handler shares with the rest of the program; a signal handler can
// reach nothing else. `forwardTarget`: the child that signals are passed on
// to (0 when none); `cancelling`: a series is running and a signal cancels
// it; `cancelSignal`/`cancelledAt`: the first such signal and when it came.
volatile sig_atomic_t forwardTarget = 0;
volatile sig_atomic_t cancelling = 0;
volatile sig_atomic_t cancelSignal = 0;
std::atomic<std::int64_t> cancelledAt{0};
std::atomic<std::int64_t> mergeWithin{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Ends this process with `sig` as if it had never been caught.
[[noreturn]] void dieBy(int sig) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(sig, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);  // delivered here, at the latest
    _exit(128 + sig);
}

// A signal that the terminal sends (Ctrl-C, Ctrl-\) goes to the whole
// foreground process group: the child has received it already, and passing it
// on would deliver it twice, which a program that counts interrupts ("press
// Ctrl-C again to quit") would misread. The kernel marks those with SI_KERNEL;
// a signal from a process (kill, a supervisor, timeout) is passed on. A
// process that signals the whole group reaches the child both directly and
// through us; the second copy of SIGTERM, SIGHUP or SIGQUIT to a program
// that is ending anyway is harmless, and a pending signal is not queued twice.
//
// While a series runs, the first signal cancels it and a later one ends this
// process at once. `timeout` signals its child and then its group, so one
// cancel can arrive twice in a moment; copies that close together are one.
void onSignal(int sig, siginfo_t* info, void*) {
    if (cancelling != 0) {
        const std::int64_t now = monotonicMilliseconds();
        if (cancelSignal == 0) {
            cancelledAt = now;
            cancelSignal = sig;
        } else if (now - cancelledAt >= mergeWithin) {
            dieBy(sig);  // the child ends with us (PR_SET_PDEATHSIG)
        }
    }
    if (info != nullptr && info->si_code == SI_KERNEL) return;
    const pid_t child = forwardTarget;
    if (child > 0) kill(child, sig);
}

sigset_t forwardedSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kForwardedSignals) sigaddset(&set, sig);
    return set;
}

// Installs onSignal for the forwarded signals, keeping those that this
// process ignores ignored (nohup); puts the old actions back on destruction.
class SignalHandlers {
public:
    SignalHandlers() {
        struct sigaction handler {};
        handler.sa_sigaction = onSignal;
        handler.sa_flags = SA_SIGINFO | SA_RESTART;
        sigfillset(&handler.sa_mask);
        for (std::size_t i = 0; i < kForwardedSignals.size(); ++i) {
            sigaction(kForwardedSignals[i], nullptr, &previous_[i]);
            if (previous_[i].sa_handler != SIG_IGN) sigaction(kForwardedSignals[i], &handler, nullptr);
        }
    }
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;
    ~SignalHandlers() {
        for (std::size_t i = 0; i < kForwardedSignals.size(); ++i)
            sigaction(kForwardedSignals[i], &previous_[i], nullptr);
    }

private:
    std::array<struct sigaction, kForwardedSignals.size()> previous_{};
};

// Forwarding for the life of one child. The signals stay blocked from before
// the child starts until the handlers are in place, so none is lost or ends
// this process in between; signals this process ignores stay ignored.
class SignalForwarding {
public:
    explicit SignalForwarding(bool enabled) : enabled_(enabled) {
        if (!enabled_) return;
        const sigset_t block = forwardedSet();
        sigprocmask(SIG_BLOCK, &block, &previousMask_);
    }
    SignalForwarding(const SignalForwarding&) = delete;
    SignalForwarding& operator=(const SignalForwarding&) = delete;
    ~SignalForwarding() { Stop(); }

    void Start(pid_t child) {
        if (!enabled_) return;
        forwardTarget = child;
        handlers_.emplace();
        sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
    }

    // Before the child is reaped, so its pid cannot be reused while we might signal it.
    void Stop() {
        if (!enabled_) return;
        enabled_ = false;
        const sigset_t block = forwardedSet();
        sigprocmask(SIG_BLOCK, &block, nullptr);
        forwardTarget = 0;
        handlers_.reset();
        sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
    }

private:
    bool enabled_;
    std::optional<SignalHandlers> handlers_;
    sigset_t previousMask_{};
};

// Waits until the child has ended without reaping it.
void awaitEnd(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

// In the child, between fork and exec: only async-signal-safe calls. Routes
// a standard stream to its pipe end or the null device.
bool route(Stream mode, const Pipe& pipe, int childEnd, int target, int nullFlags) {
    if (mode == Stream::Capture) return dup2(pipe.Fd(childEnd), target) == target;
    if (mode == Stream::Error) return target == STDERR_FILENO || dup2(STDERR_FILENO, target) == target;
    if (mode != Stream::Null) return true;
    const int fd = open("/dev/null", nullFlags);
    if (fd < 0) return false;
    if (fd == target) return true;
    const bool moved = dup2(fd, target) == target;
    close(fd);
    return moved;
}

// Our descriptors beyond the standard three never reach the program.
void closeOnExecFromThree() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit limit{};
    const rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, 65536) : 1024;
    for (int fd = 3; static_cast<rlim_t>(fd) < last; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void startChild(const ProcessSpec& launch, const Pipe& in, const Pipe& out, const Pipe& err, int reportFd,
                             pid_t parent, char* const* argv, char* const* envp) {
    const auto fail = [reportFd](int error) {
        std::ignore = write(reportFd, &error, sizeof error);
        _exit(127);
    };
    // The program ends when we do, however we end: a killed gate leaves no
    // job behind. A parent gone before the setting took is caught by getppid.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (getppid() != parent) _exit(127);
    if (!route(launch.in, in, 0, STDIN_FILENO, O_RDONLY) || !route(launch.out, out, 1, STDOUT_FILENO, O_WRONLY) ||
        !route(launch.err, err, 1, STDERR_FILENO, O_WRONLY))
        fail(errno);
    if (!launch.workingDirectory.empty() && chdir(launch.workingDirectory.c_str()) != 0) fail(errno);
    closeOnExecFromThree();
    // The program starts with default signal dispositions and nothing
    // blocked, whatever we ignore or block.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &fallback, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(launch.path.c_str(), argv, envp);
    fail(errno);
    _exit(127);
}

// Starts the program of `launch` with its standard streams routed to the
// pipes, the null device or ours; returns the error number of a failed start.
int spawn(const ProcessSpec& launch, Pipe& in, Pipe& out, Pipe& err, pid_t& pid) {
    auto argv = cStrings(launch.argv);
    auto envp = cStrings(launch.env);
    // Closed by a successful exec; else the child writes its errno to it.
    Pipe report;
    if (!report.Open()) return errno;
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0) return errno;
    if (pid == 0) startChild(launch, in, out, err, report.Fd(1), parent, argv.data(), envp.data());
    report.Close(1);
    int error = 0;
    ssize_t n = 0;
    while ((n = read(report.Fd(0), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof error)) return 0;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
}

}  // namespace

struct CancelOnSignals::Handlers {
    SignalHandlers installed;
};

CancelOnSignals::CancelOnSignals(std::chrono::milliseconds merge) {
    mergeWithin = merge.count();
    cancelSignal = 0;
    cancelling = 1;
    handlers_ = std::make_unique<Handlers>();
}

CancelOnSignals::~CancelOnSignals() {
    handlers_.reset();
    cancelling = 0;
}

std::optional<int> CancelSignal() {
    const int sig = cancelSignal;
    return sig == 0 ? std::nullopt : std::optional(sig);
}

std::string SignalName(int sig) {
    const char* abbreviation = sigabbrev_np(sig);
    return abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", sig);
}

std::string ProcessResult::Describe() const {
    if (signal) return "signal: " + signalName(*signal);
    return fmt::format("exit status {}", exitCode);
}

std::expected<ProcessResult, std::string> RunProcess(const ProcessSpec& launch) {
    Pipe in, out, err;
    if ((launch.in == Stream::Capture && !in.Open()) || (launch.out == Stream::Capture && !out.Open()) ||
        (launch.err == Stream::Capture && !err.Open())) {
        return std::unexpected(fmt::format("pipe: {}", ErrorText(errno)));
    }

    pid_t pid = 0;
    SignalForwarding forwarding(launch.forwardSignals);
    const int rc = spawn(launch, in, out, err, pid);
    if (rc != 0) return std::unexpected(fmt::format("fork/exec {}: {}", launch.path, ErrorText(rc)));
    forwarding.Start(pid);

    in.Close(0);
    out.Close(1);
    err.Close(1);
    ProcessResult result;
    // A child that stops reading its input must not kill us with SIGPIPE.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    const bool feeding = launch.in == Stream::Capture;
    if (feeding) sigaction(SIGPIPE, &ignore, &previous);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (launch.timeout) deadline = std::chrono::steady_clock::now() + *launch.timeout;
    const Pumped pumped = pump(in, launch.input, out, result.out, err, result.err, deadline, launch.captureLimit);
    if (feeding) sigaction(SIGPIPE, &previous, nullptr);
    if (pumped != Pumped::Drained) deadline = std::chrono::steady_clock::now();  // kill it now

    if (launch.forwardSignals && pumped == Pumped::Drained && !launch.timeout) {
        awaitEnd(pid);
        forwarding.Stop();
    }
    int status = 0;
    int waitError = 0;
    const bool ended = waitForChild(pid, status, deadline, waitError);
    if (pumped == Pumped::TooMuchOutput) {
        return std::unexpected(fmt::format("{} printed more than {} bytes", launch.path, *launch.captureLimit));
    }
    if (!ended) {
        return std::unexpected(fmt::format("{} did not finish within {} ms", launch.path, launch.timeout->count()));
    }
    if (waitError != 0) return std::unexpected(fmt::format("wait: {}", ErrorText(waitError)));
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    } else {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace morvalen::utils
