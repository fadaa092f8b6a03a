#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <vector>

#include "cli/flags.hpp"
#include "profiler/settings.hpp"

// The report files of `run` (in gate mode) and `compare`: --export-json,
// --export-markdown and --export-junit. Each file is opened before anything
// runs, so a path that cannot be written fails at once, and replaced
// atomically with its content at the end, whatever the outcome; a command
// that ends before its report leaves them as they were.
namespace morvalen::commands {

// The export flags as given: each may be given once.
struct ExportFlags {
    std::vector<std::string> json = {};
    std::vector<std::string> markdown = {};
    std::vector<std::string> junit = {};

    bool operator==(const ExportFlags&) const = default;
};

// The checked export files; empty: not asked for.
struct ExportFiles {
    std::string json = {};
    std::string markdown = {};
    std::string junit = {};

    [[nodiscard]] bool Any() const { return !json.empty() || !markdown.empty() || !junit.empty(); }
    bool operator==(const ExportFiles&) const = default;
};

// What goes into each file.
struct ExportDocuments {
    std::string json;
    std::string markdown;
    std::string junit;
};

void BindExportFlags(cli::FlagSet& flags, ExportFlags& target);

// A repeated flag, "-", an empty name or two flags naming one file is a flag error.
[[nodiscard]] std::expected<ExportFiles, std::string> CheckExportFlags(const ExportFlags& flags);

// Opens each file (never truncating; a missing one is created and removed
// again), refusing what cannot be written, is not a regular file, is reached
// through a link another user could have planted, or is one of `ownFiles`
// (the tool's settings and history); the error names the file.
[[nodiscard]] std::expected<void, std::string> PrepareExportFiles(const ExportFiles& files,
                                                                  const std::vector<std::string>& ownFiles = {});

// The files of the tool that no export may replace: settings.json,
// run-history.json and its lock.
[[nodiscard]] std::vector<std::string> ToolFiles(const profiler::SettingsStore& settings);

// Replaces each file asked for with its document; a file that cannot be
// written is reported on `err` ("Error: ..."). False when one failed.
bool WriteExportFiles(std::ostream& err, const ExportFiles& files, const ExportDocuments& documents);

}  // namespace morvalen::commands
