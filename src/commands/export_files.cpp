/*
 * Carries the export flags through to written files in three steps. CheckExportFlags turns the raw
 * values into a list of formats and paths, PrepareExportFiles proves that each path can be
 * written, and WriteExportFiles renders a finished report into each one. The table of formats
 * drives all of it: the flags, the checks and the choice of renderer. The list keeps pointers into
 * that table instead of copies.
 */
#include "commands/export_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "profiler/export_json.hpp"
#include "profiler/export_junit.hpp"
#include "profiler/export_markdown.hpp"
#include "profiler/run_history.hpp"
#include "utils/descriptor.hpp"
#include "utils/files.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

namespace {

// The owner may write and everybody may read. The trial in PrepareExportFiles and the real write
// use the same mode.
constexpr mode_t kExportMode = 0644;

// Each entry ends with its renderers for a series, a comparison and a gate, in that order. The
// order of the entries is also the order in which flags are checked and files written.
constexpr std::array kFormats{
    ExportFormat{"export-json",
                 "Also write the JSON report to this `file` (the document --format json prints), whatever the "
                 "format. Once.",
                 profiler::ReportJson, profiler::ComparisonJson, profiler::GateJson},
    ExportFormat{"export-markdown",
                 "Also write the report as GitHub-flavoured Markdown to this `file`, for a job summary or a "
                 "merge-request comment. Once.",
                 profiler::ReportMarkdown, profiler::ComparisonMarkdown, profiler::GateMarkdown},
    ExportFormat{"export-junit",
                 "Also write the budget checks as JUnit XML to this `file`, one test case per check, for a CI test "
                 "view. Once.",
                 profiler::ReportJunit, profiler::ComparisonJunit, profiler::GateJunit},
};

// An empty result means that the flag was not given. That cannot be confused with an empty value
// on the command line, which is an error.
std::expected<std::string, std::string> checkOne(std::string_view flag, const std::vector<std::string>& given) {
    if (given.empty()) return std::string();
    const std::string quotedFlag = utils::Quote(fmt::format("--{}", flag));
    if (given.size() > 1) return std::unexpected(fmt::format("{} flag given more than once", quotedFlag));
    const std::string& path = given.front();
    if (path.empty()) return std::unexpected(cli::InvalidFlagValue(flag, path, "must name a file"));
    if (path == "-")
        return std::unexpected(cli::InvalidFlagValue(flag, path, "must name a file (standard output is not accepted)"));
    return path;
}

std::string cannotWrite(const std::string& path, const std::string& why) {
    // The path is made fit for the terminal here, but why is inserted as it is, so callers have to
    // pass text that is ready to be shown.
    return fmt::format("cannot write the export file {}: {}", utils::Quote(utils::ForTerminal(path)), why);
}

// One body serves the three report types: render points to the member of ExportFormat that holds
// the renderer for Report. A failed file is reported and the loop goes on, so the other exports
// are still written; the result is false if at least one failed.
template <typename Report>
bool writeAll(std::ostream& err, const ExportFiles& files, const Report& report,
              std::string (*ExportFormat::*render)(const Report&)) {
    bool written = true;
    for (const auto& [format, path] : files.files) {
        if (auto replaced = utils::ReplaceFileAtomically(path, (format->*render)(report), kExportMode); !replaced) {
            err << "Error: " << cannotWrite(path, utils::ForTerminal(replaced.error())) << "\n";
            written = false;
        }
    }
    return written;
}

}  // namespace

// Compares by format, with a missing entry counting as an empty one. BindExportFlags creates an
// empty entry for each format, so comparing the containers directly would tell bound flags from
// fresh ones although neither holds a value.
bool ExportFlags::operator==(const ExportFlags& other) const {
    const auto pathsOf = [](const ExportFlags& flags, const std::string& flag) {
        const auto found = flags.given.find(flag);
        return found == flags.given.end() ? std::vector<std::string>() : found->second;
    };
    return std::all_of(kFormats.begin(), kFormats.end(), [&](const ExportFormat& format) {
        const std::string flag(format.flag);
        return pathsOf(*this, flag) == pathsOf(other, flag);
    });
}

void BindExportFlags(cli::FlagSet& flags, ExportFlags& target) {
    for (const auto& format : kFormats) {
        const std::string flag(format.flag);
        // The subscript creates the entry whose address is bound, so target has to outlive the
        // parsing of the flags.
        flags.Bind(&target.given[flag], flag, 0, std::string(format.help));
    }
}

std::expected<ExportFiles, std::string> CheckExportFlags(const ExportFlags& flags) {
    ExportFiles files;
    for (const auto& format : kFormats) {
        const auto given = flags.given.find(std::string(format.flag));
        if (given == flags.given.end()) continue;
        auto path = checkOne(format.flag, given->second);
        if (!path) return std::unexpected(path.error());
        // The pointer stays valid because kFormats lives as long as the program.
        if (!path->empty()) files.files.push_back({&format, std::move(*path)});
    }
    const auto& all = files.files;
    // Compares each file with the ones before it: with three files the pairs are 1-0, 2-0 and 2-1.
    // Two exports to one file would leave only the later report there, so the later flag is
    // refused.
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (!utils::NameSameFile(all[i].path, all[j].path)) continue;
            return std::unexpected(cli::InvalidFlagValue(
                all[i].format->flag, all[i].path,
                fmt::format("the same file as {}", utils::Quote(fmt::format("--{}", all[j].format->flag)))));
        }
    }
    return files;
}

std::expected<void, std::string> PrepareExportFiles(const ExportFiles& files,
                                                    const std::vector<std::string>& ownFiles) {
    for (const auto& [format, path] : files.files) {
        // This comes before the path is opened, so a file of the tool itself is turned down
        // without being touched.
        for (const auto& own : ownFiles) {
            if (utils::NameSameFile(path, own))
                return std::unexpected(cli::InvalidFlagValue(
                    format->flag, path,
                    fmt::format("it is the tool's own {}", std::filesystem::path(own).filename().string())));
        }
        // Links are followed only where the write will follow them.
        auto target = utils::ResolveWriteTarget(path);
        if (!target) return std::unexpected(cannotWrite(path, utils::ForTerminal(target.error())));
        // Both values are borrowed from target, which has to stay alive until the last openat
        // below.
        const int directory = target->directory.Get();
        const char* name = target->name.c_str();
        // O_NONBLOCK: a FIFO without reader fails at once instead of waiting.
        constexpr int kFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
        // A missing file is created to prove it can be, and removed again at
        // once: a command that ends before its report leaves no empty file.
        utils::Descriptor fd(openat(directory, name, kFlags | O_EXCL, kExportMode));
        // O_EXCL refuses a name that exists, so a valid descriptor means that this call made the
        // file. Only then may it be removed.
        const bool created = fd.Valid();
        if (created) unlinkat(directory, name, 0);
        // An existing file is opened again without O_EXCL. O_TRUNC is not among the flags, so its
        // contents survive the trial.
        if (!created && errno == EEXIST) fd = utils::Descriptor(openat(directory, name, kFlags, kExportMode));
        if (!fd.Valid()) return std::unexpected(cannotWrite(path, utils::ErrorText(errno)));
        struct stat status {};
        if (fstat(fd.Get(), &status) != 0) return std::unexpected(cannotWrite(path, utils::ErrorText(errno)));
        // Some things open for writing and still are no place for a report, such as the device
        // /dev/null.
        if (!S_ISREG(status.st_mode)) return std::unexpected(cannotWrite(path, "it is not a regular file"));
    }
    return {};
}

std::vector<std::string> ToolFiles(const profiler::SettingsStore& settings) {
    auto dir = settings.SettingsDir();
    // Without a settings directory there are no paths to name, so the list is empty and not an
    // error.
    if (!dir) return {};
    return {*dir + "/" + profiler::kSettingsFile, *dir + "/" + profiler::kRunHistoryFile,
            *dir + "/" + profiler::kRunHistoryLockFile};
}

// The three overloads differ only in the renderer they pick from each format; the writing and the
// error messages are shared.
bool WriteExportFiles(std::ostream& err, const ExportFiles& files, const profiler::SeriesReport& report) {
    return writeAll(err, files, report, &ExportFormat::ofSeries);
}

bool WriteExportFiles(std::ostream& err, const ExportFiles& files, const profiler::Comparison& comparison) {
    return writeAll(err, files, comparison, &ExportFormat::ofComparison);
}

bool WriteExportFiles(std::ostream& err, const ExportFiles& files, const profiler::GateReport& report) {
    return writeAll(err, files, report, &ExportFormat::ofGate);
}

}  // namespace morvalen::commands
