/*
 * Diagnoses a profiling setup with four checks run in a fixed order: settings, service, project
 * and PHP. Each hands on what the next ones need: the service check fills in the fetched settings,
 * the project check looks the name up in them, and the PHP check compares its API key against that
 * project. A check that lacks an earlier result says so instead of failing, so a missing token
 * counts as one failure and not several. The results are gathered first, then masked, and only
 * then printed as text or JSON.
 */
#include "commands/doctor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "commands/commands.hpp"
#include "commands/preambles.hpp"
#include "commands/run_setup.hpp"
#include "commands/time_limits.hpp"
#include "profiler/backend.hpp"
#include "profiler/settings.hpp"
#include "profiler/setup_data_provider.hpp"
#include "utils/executable.hpp"
#include "utils/json.hpp"
#include "utils/redaction.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"
#include "utils/strings.hpp"

namespace morvalen::commands {

namespace {

constexpr const char* kDoctorLong =
    "Check the chain from this machine to a profiled run, in order: the settings\n"
    "and where the token comes from, the service (proxy, trusted certificates and\n"
    "a settings request), the project, and the PHP interpreter with its profiling\n"
    "extension and API key. Each check prints one line beginning [OK], [WARN] or\n"
    "[FAIL]; the exit status is 1 when a check failed.\n\n"
    "Example:\n\n"
    "  morvalen doctor\n"
    "  morvalen doctor acme/myproject42 --php /usr/bin/php8.3\n"
    "  morvalen doctor --format json";

// Only Fail affects the exit status. Warn is for what could not be checked and for findings that
// leave the command successful.
enum class Outcome { Ok, Warn, Fail };

struct Check {
    std::string name;
    Outcome outcome;
    std::string detail;
};

std::string joined(const std::vector<std::string>& parts) { return utils::Join(parts, "; "); }

// The run command's advice, on one line.
std::string adviceLine(std::string_view problem) {
    std::string advice = PhpSetupAdvice(problem);
    // The advice is written over several lines, but a check has to fit on the one line that
    // printText gives it.
    std::replace(advice.begin(), advice.end(), '\n', ' ');
    return advice;
}

// Where the token comes from and whether others can read it.
Check checkSettings(Context& ctx, const profiler::Partial<profiler::Settings>& stored) {
    const std::string source = "token from " + ctx.settings.TokenSource();
    // A token from the environment has no settings file behind it, so the path and file mode steps
    // below do not apply.
    if (ctx.settings.TokenFromEnvironment()) {
        if (stored.error) return {"settings", Outcome::Fail, *stored.error};
        return {"settings", Outcome::Ok, source};
    }
    auto path = ctx.settings.SettingsFilePath();
    if (!path) return {"settings", Outcome::Fail, "no token: " + path.error()};
    // From here on the token could only have come from the file, so the message names its path and
    // how to import one.
    if (stored.error) {
        return {
            "settings", Outcome::Fail,
            fmt::format("no token: {} ({}); import your settings with: morvalen import <token>", *stored.error, *path)};
    }
    const auto fileMode = ctx.settings.SettingsFileMode();
    // Without a mode there is nothing to judge, so the source alone is reported.
    if (!fileMode) return {"settings", Outcome::Ok, source};
    const unsigned mode = *fileMode;
    // Keeps only the permission bits of group and others. Mode 0640 gives 0040 and a warning, mode
    // 0600 gives 0 and passes.
    if ((mode & 0077u) != 0) {
        return {"settings", Outcome::Warn,
                fmt::format("{} (mode {:04o}: group or others may read it; chmod 600 {})", source, mode, *path)};
    }
    return {"settings", Outcome::Ok, fmt::format("{} (mode {:04o})", source, mode)};
}

std::string describeRoute(const utils::ConnectionPlan& plan) {
    // A proxy URL can carry a user name and password, so it is redacted before it becomes part of
    // the detail.
    if (plan.proxy) return "via proxy " + utils::RedactPassword(*plan.proxy);
    return "direct (" + plan.directReason + ")";
}

// The service's current settings, when the request succeeded.
Check checkService(Context& ctx, const profiler::Partial<profiler::Settings>& stored,
                   std::optional<profiler::Settings>& fetched) {
    // The value is used even when stored.error is set: a Partial holds both, so the route to the
    // service can be described without a token.
    const std::string endpoint = stored.value.Endpoint();
    std::vector<std::string> parts{utils::RedactPassword(endpoint)};
    // The first part grows into endpoint and route, and the trust source becomes a part of its
    // own. Without a plan the endpoint stands alone and the check goes on.
    if (auto plan = ctx.backend.ConnectionPlanFor(endpoint)) {
        parts[0] += ", " + describeRoute(*plan);
        parts.push_back("trust " + plan->TrustSource());
    }
    // Only a warning, because checkSettings has already reported the same stored.error as a
    // failure.
    if (stored.error) {
        parts.push_back("not asked without a token");
        return {"service", Outcome::Warn, joined(parts)};
    }
    // Held in a named local so that it is still alive during the FetchSettings call below; a
    // temporary would be gone before the request starts.
    const profiler::RequestTimeLimit limit(ctx.backend, kDoctorTimeLimit);
    // ctx.now is a steady clock, so a change of the system time during the request cannot distort
    // the duration.
    const auto start = ctx.now();
    auto answer = ctx.backend.FetchSettings(stored.value.Token, endpoint);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.now() - start);
    if (answer.error) {
        parts.push_back(*answer.error);
        return {"service", Outcome::Fail, joined(parts)};
    }
    // The projects have to be counted before the move below, after which answer.value can no
    // longer be relied on.
    parts.push_back(fmt::format("{} project(s) in {} ms", answer.value.ProjectNames().size(), took.count()));
    // Set only on success: an empty optional is how checkProject and checkPhp learn that there are
    // no settings to check against.
    fetched = std::move(answer.value);
    return {"service", Outcome::Ok, joined(parts)};
}

// The project the PHP key is checked against, when one is known.
Check checkProject(const std::optional<profiler::Settings>& settings, const std::vector<std::string>& args,
                   std::string& project) {
    if (!settings) return {"project", Outcome::Warn, "not checked without the service's list of projects"};
    const auto names = settings->ProjectNames();
    // A project named by the user is accepted only if the service lists it. Otherwise the project
    // string stays empty, and checkPhp then leaves the API key uncompared.
    if (!args.empty()) {
        if (settings->FindApplication(args[0]) != nullptr) {
            project = args[0];
            return {"project", Outcome::Ok, project};
        }
        return {"project", Outcome::Fail,
                fmt::format("{} is not among your {} project(s) ({}); if it is new, re-import: morvalen import",
                            args[0], names.size(), utils::Join(names, ", "))};
    }
    // With a single project there is no doubt which one is meant, so it is chosen without an
    // argument. With two or more, the user is asked to name one.
    if (names.size() == 1) {
        project = names[0];
        return {"project", Outcome::Ok, project + " (the only project)"};
    }
    if (names.empty()) return {"project", Outcome::Warn, "not checked: your token has no projects"};
    return {"project", Outcome::Warn,
            fmt::format("not checked: name one of your {} projects to check it and its API key: morvalen doctor "
                        "<project>",
                        names.size())};
}

std::string apiKeySource(const profiler::SetupData& data) {
    // When both places hold a key, the environment is the one reported.
    if (!data.ApiKeyFromEnv.empty())
        return std::string("API key from the environment (") + profiler::kApiKeyVariable + ")";
    if (!data.ApiKeyFromIni.empty()) return "API key from the ini setting morvalen.api_key";
    return "no API key";
}

// The interpreter run would probe, its extension and whose API key it carries.
Check checkPhp(Context& ctx, const DoctorOptions& options, const std::optional<profiler::Settings>& settings,
               const std::string& project) {
    const std::string executable = options.php.empty() ? "php" : options.php;
    auto path = utils::LookPath(executable, ctx.env);
    // The lookup error is added only for an interpreter named with --php; for the default, "not
    // found" says enough.
    if (!path) return {"php", Outcome::Warn, options.php.empty() ? "not found" : "not found: " + path.error()};

    // The interpreter sees what run would give it, never the tool's credentials.
    const utils::Environment childEnv = profiler::ChildEnvironment(ctx.env);
    // A version that cannot be read does not end the check; the part then says "version unknown"
    // next to the path.
    auto version = profiler::PhpVersion(*path, childEnv, ctx.processes);
    std::vector<std::string> parts{*path + (version ? ", PHP " + *version : ", version unknown")};
    profiler::PhpCliProvider provider(*path, childEnv, ctx.processes);
    // The probe comes before the questions to the provider below. If it fails, the check ends
    // here, with the path and version already among its parts.
    if (!provider.Initialize()) {
        // run then takes the extension as not loaded.
        parts.push_back("the setup probe failed: " + adviceLine(kExtensionNotLoaded));
        return {"php", Outcome::Warn, joined(parts)};
    }
    Outcome outcome = Outcome::Ok;
    parts.push_back(provider.IsExtensionLoaded() ? "extension loaded" : "extension not loaded");
    parts.push_back(apiKeySource(provider.Data()));
    // This warning is set before the API key is looked at, so that a key of the wrong project can
    // still raise the outcome to Fail.
    if (auto setup = ValidatePhpCliSetup(provider); !setup) {
        outcome = Outcome::Warn;
        parts.push_back(adviceLine(setup.error()));
    }
    if (provider.IsApiKeySet()) {
        // Without a settled project or fetched settings there is nothing to compare with. That is
        // noted in the detail and leaves the outcome as it was.
        if (project.empty() || !settings) {
            parts.push_back("API key not checked against a project");
        } else if (auto key = CheckApiKey(*settings, project, provider.GetApiKey()); !key) {
            outcome = Outcome::Fail;
            parts.push_back(key.error());
        } else {
            parts.push_back("API key matches " + project);
        }
    }
    return {"php", outcome, joined(parts)};
}

const char* label(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok: return "OK";
        case Outcome::Warn: return "WARN";
        case Outcome::Fail: return "FAIL";
    }
    // Reached only if outcome holds none of the enumerators. The function then still returns a
    // label, and the most serious one.
    return "FAIL";
}

// Details quote the service and the user (project names, errors): controls are shown, not sent.
void printText(std::ostream& out, const std::vector<Check>& checks) {
    for (const auto& check : checks) {
        out << "[" << label(check.outcome) << "] " << check.name << ": " << utils::ForTerminal(check.detail) << "\n";
    }
}

// NOLINTBEGIN(readability-identifier-naming): wire records keep PascalCase members (README, Naming)
// One check as `doctor --format json` prints it.
struct CheckOutput {
    std::string Check;
    std::string Status;  // "ok", "warn" or "fail"
    std::string Detail;

    // Ties each member to its lower-case JSON key. Scripts read these keys, so renaming one
    // changes the output format.
    static constexpr auto kFields =
        utils::Describe("Check", utils::Field{"check", &CheckOutput::Check},
                        utils::Field{"status", &CheckOutput::Status}, utils::Field{"detail", &CheckOutput::Detail});
};
// NOLINTEND(readability-identifier-naming)

void printJson(std::ostream& out, const std::vector<Check>& checks) {
    std::vector<CheckOutput> list;
    list.reserve(checks.size());
    // Both formats share label(), so they cannot drift apart: "WARN" in the text is "warn" in the
    // JSON.
    for (const auto& check : checks)
        list.push_back({check.name, utils::ToLowerAscii(label(check.outcome)), check.detail});
    out << utils::json::WriteIndented(utils::json::EncodeValue(list)) << "\n";
}

}  // namespace

cli::Status RunDoctor(Context& ctx, const DoctorOptions& options, const std::vector<std::string>& args) {
    const auto stored = ctx.settings.ReadCredentials();
    std::optional<profiler::Settings> fetched;
    std::string project;
    std::vector<Check> checks;
    // All four checks run whatever the earlier ones found, so one call shows every result.
    checks.push_back(checkSettings(ctx, stored));
    checks.push_back(checkService(ctx, stored, fetched));
    checks.push_back(checkProject(fetched, args, project));
    checks.push_back(checkPhp(ctx, options, fetched, project));

    // Nothing above prints a secret; this makes sure of it.
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets(profiler::StoredToken::Read);
    // Masking happens on the collected details, before the format is chosen, so text and JSON are
    // both covered.
    for (auto& check : checks) check.detail = utils::MaskSecrets(check.detail, secrets);
    if (options.format == "json") {
        printJson(ctx.out, checks);
    } else {
        printText(ctx.out, checks);
    }
    // Warnings alone still end in success; it takes at least one Fail to change the status.
    const bool failed =
        std::any_of(checks.begin(), checks.end(), [](const Check& check) { return check.outcome == Outcome::Fail; });
    // The printed checks already say what is wrong, so this failure only has to carry the status.
    if (failed) return std::unexpected(cli::QuietFailure(cli::ExitStatus::Failure));
    return {};
}

cli::Command NewDoctorCmd(Context& ctx, const RunHook<DoctorOptions>& run) {
    // Shared, because the flags write into this object and the handler reads it after this
    // function has returned. The handler's copy of the pointer keeps it alive.
    auto options = std::make_shared<DoctorOptions>();
    cli::Command doctorCmd("doctor [flags] [project]", "Check why profiling might not work");
    doctorCmd.longHelp = kDoctorLong;
    doctorCmd.argRule = cli::ArgRule::AtMost(1);
    doctorCmd.flags.Bind(&options->php, "php", 0, "PHP executable to check instead of php on the PATH");
    doctorCmd.flags.Bind(&options->format, "format", 0, {"text", "json"}, "Print the checks as 'text' or 'json'.");
    // Offers no candidates of its own and keeps the default directive, since the value is a path.
    // The project argument below turns file names off instead.
    doctorCmd.completeFlagValues["php"] = [](const cli::Invocation&, const std::string&) {
        return cli::Completion{{}, {}, cli::kDirectiveDefault};
    };
    doctorCmd.completeArgs = [&ctx](const cli::Invocation& inv, const std::string&) {
        cli::Completion completion{{}, {}, cli::kDirectiveNoFileComp};
        // The command takes at most one project, so nothing is suggested once one is there.
        if (inv.args.empty()) completion.candidates = ProjectNameCandidates(ctx);
        return completion;
    };
    // ctx is captured by reference and has to outlive the command. A run hook, when given, takes
    // the place of RunDoctor and gets the same options and arguments.
    doctorCmd.handler = [&ctx, options, run](const cli::Invocation& inv) {
        return cli::OneLineFailures(run ? run(*options, inv.args) : RunDoctor(ctx, *options, inv.args));
    };
    return doctorCmd;
}

}  // namespace morvalen::commands
