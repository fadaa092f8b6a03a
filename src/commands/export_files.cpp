#include "commands/export_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "utils/descriptor.hpp"
#include "utils/files.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

namespace {

constexpr mode_t kExportMode = 0644;

struct NamedFile {
    const char* flag;
    const std::string* path;
};

std::vector<NamedFile> named(const ExportFiles& files) {
    return {{"export-json", &files.json}, {"export-markdown", &files.markdown}, {"export-junit", &files.junit}};
}

std::expected<std::string, std::string> checkOne(const char* flag, const std::vector<std::string>& given) {
    if (given.empty()) return std::string();
    const std::string quotedFlag = utils::Quote(fmt::format("--{}", flag));
    if (given.size() > 1) return std::unexpected(fmt::format("{} flag given more than once", quotedFlag));
    const std::string& path = given.front();
    if (path.empty())
        return std::unexpected(fmt::format("invalid argument \"\" for {} flag: must name a file", quotedFlag));
    if (path == "-")
        return std::unexpected(fmt::format(
            "invalid argument \"-\" for {} flag: must name a file (standard output is not accepted)", quotedFlag));
    return path;
}

std::string cannotWrite(const std::string& path, const std::string& why) {
    return fmt::format("cannot write the export file {}: {}", utils::Quote(utils::ForTerminal(path)), why);
}

}  // namespace

void BindExportFlags(cli::FlagSet& flags, ExportFlags& target) {
    flags.Bind(&target.json, "export-json", 0,
               "Also write the JSON report to this `file` (the document --format json prints), whatever the "
               "format. Once.");
    flags.Bind(&target.markdown, "export-markdown", 0,
               "Also write the report as GitHub-flavoured Markdown to this `file`, for a job summary or a "
               "merge-request comment. Once.");
    flags.Bind(&target.junit, "export-junit", 0,
               "Also write the budget checks as JUnit XML to this `file`, one test case per check, for a CI test "
               "view. Once.");
}

std::expected<ExportFiles, std::string> CheckExportFlags(const ExportFlags& flags) {
    ExportFiles files;
    for (auto [flag, given, target] : {std::tuple{"export-json", &flags.json, &files.json},
                                       std::tuple{"export-markdown", &flags.markdown, &files.markdown},
                                       std::tuple{"export-junit", &flags.junit, &files.junit}}) {
        auto path = checkOne(flag, *given);
        if (!path) return std::unexpected(path.error());
        *target = std::move(*path);
    }
    return files;
}

std::expected<void, std::string> PrepareExportFiles(const ExportFiles& files) {
    for (const auto& [flag, path] : named(files)) {
        if (path->empty()) continue;
        // O_NONBLOCK: a FIFO without reader fails at once instead of waiting.
        constexpr int kFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        // A missing file is created to prove it can be, and removed again at
        // once: a command that ends before its report leaves no empty file.
        utils::Descriptor fd(open(path->c_str(), kFlags | O_EXCL, kExportMode));
        const bool created = fd.Valid();
        if (created) unlink(path->c_str());
        if (!created && errno == EEXIST) fd = utils::Descriptor(open(path->c_str(), kFlags, kExportMode));
        if (!fd.Valid()) return std::unexpected(cannotWrite(*path, utils::ErrorText(errno)));
        struct stat status {};
        if (fstat(fd.Get(), &status) != 0) return std::unexpected(cannotWrite(*path, utils::ErrorText(errno)));
        if (!S_ISREG(status.st_mode)) return std::unexpected(cannotWrite(*path, "it is not a regular file"));
    }
    return {};
}

bool WriteExportFiles(std::ostream& err, const ExportFiles& files, const ExportDocuments& documents) {
    bool written = true;
    for (const auto& [path, content] :
         {std::pair{&files.json, &documents.json}, std::pair{&files.markdown, &documents.markdown},
          std::pair{&files.junit, &documents.junit}}) {
        if (path->empty()) continue;
        if (auto replaced = utils::ReplaceFileAtomically(*path, *content, kExportMode); !replaced) {
            err << "Error: " << cannotWrite(*path, utils::ForTerminal(replaced.error())) << "\n";
            written = false;
        }
    }
    return written;
}

}  // namespace morvalen::commands
