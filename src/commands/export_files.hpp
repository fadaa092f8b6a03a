#pragma once

#include <expected>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "profiler/comparison.hpp"
#include "profiler/series_report.hpp"
#include "profiler/settings.hpp"

// The report files of `run` (in gate mode) and `compare`: one --export-*
// flag per format. Each file is opened before anything runs, so a path that
// cannot be written fails at once, and replaced atomically with its content
// at the end, whatever the outcome; a command that ends before its report
// leaves them as they were.
namespace morvalen::commands {

// A report file format: its flag, the flag's help and its renderings of the
// two reports. A new format is a new renderer and one row of the table of formats.
struct ExportFormat {
    std::string_view flag;  // without the dashes
    std::string_view help;
    std::string (*ofSeries)(const profiler::SeriesReport&);
    std::string (*ofComparison)(const profiler::Comparison&);
    std::string (*ofGate)(const profiler::GateReport&);
};

// The export flags as given, by flag name: each may be given once.
struct ExportFlags {
    std::map<std::string, std::vector<std::string>> given = {};

    // The same paths for each flag; binding a flag does not make it given.
    bool operator==(const ExportFlags& other) const;
};

// One checked export file.
struct ExportFile {
    const ExportFormat* format = nullptr;
    std::string path = {};

    bool operator==(const ExportFile&) const = default;
};

// The checked export files, in the order of the table of formats; a format not
// asked for has none.
struct ExportFiles {
    std::vector<ExportFile> files = {};

    [[nodiscard]] bool Any() const { return !files.empty(); }
    bool operator==(const ExportFiles&) const = default;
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

// Replaces each file asked for with its rendering of the report; a file that
// cannot be written is reported on `err` ("Error: ..."). False when one failed.
bool WriteExportFiles(std::ostream& err, const ExportFiles& files, const profiler::SeriesReport& report);
bool WriteExportFiles(std::ostream& err, const ExportFiles& files, const profiler::Comparison& comparison);
bool WriteExportFiles(std::ostream& err, const ExportFiles& files, const profiler::GateReport& report);

}  // namespace morvalen::commands
