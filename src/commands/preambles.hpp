#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "profiler/records.hpp"

// The steps that open several commands, each written once.
namespace morvalen::commands {

// The settings, or the missing-settings block on `ctx.out` ("You must import
// profiling settings before <before>", the Visit line ending in `visitSuffix`)
// and SettingsNotLoaded.
[[nodiscard]] std::expected<profiler::Settings, cli::Error> LoadSettingsOrExplain(Context& ctx, std::string_view before,
                                                                                  std::string_view visitSuffix);

// The failure `error` of a settings load that got as far as `endpoint`: the
// missing-settings block (not when the token comes from the environment, where
// importing would not help) and SettingsNotLoaded(error).
cli::Error ExplainMissingSettings(Context& ctx, const std::string& error, std::string_view endpoint,
                                  std::string_view before, std::string_view visitSuffix);

// The failure of every command whose settings cannot be loaded (status 10).
cli::Error SettingsNotLoaded(const std::string& error);

// The configured project `name`, or the unknown-project block on `ctx.out` and
// a CommandError with status 12 and `failure` as its message.
[[nodiscard]] std::expected<const profiler::Application*, cli::Error> FindProjectOrExplain(
    Context& ctx, const profiler::Settings& settings, const std::string& name, std::string_view failure);

// The configured project names as completion candidates; none when the
// settings cannot be loaded.
std::vector<std::string> ProjectNameCandidates(Context& ctx);
// The projects of the settings file, without asking the service: for a <TAB>
// that must answer at once.
std::vector<std::string> StoredProjectNameCandidates(Context& ctx);

}  // namespace morvalen::commands
