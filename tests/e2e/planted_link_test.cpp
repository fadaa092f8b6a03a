// Writes through symbolic links: another user's link in a shared directory
// never chooses what an export replaces, a user's own link in their home is
// followed, and no export may replace the tool's own files.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/service_fixture.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

// Another local user; chown to a number needs no account.
constexpr uid_t kOtherUser = 4242;

// The tests here need root: they hand a link to another uid and keep a victim file that only its
// owner may touch. Imported settings are in place before each test body, so a refused run cannot
// be blamed on missing configuration.
class PlantedLink : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so nothing below is
        // prepared for an ordinary user.
        if (geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
        fs::create_directories(scratch / "shared");
        // Set separately because the mode of a newly created directory is cut by the umask, while
        // chmod applies 01777 exactly: writable by everyone, with the sticky bit.
        chmod((scratch / "shared").c_str(), 01777);  // like /tmp
        WriteFile(victim, "root only\n", fs::perms(0600));
    }

    // A link to the victim in the shared directory, owned by the other user.
    [[nodiscard]] std::string PlantCommand() const {
        // The -h makes chown act on the link itself; without it the victim would change owner and
        // the link would still belong to root.
        return fmt::format("ln -s {} {} && chown -h {} {}", victim, planted, kOtherUser, planted);
    }

    // Both paths are initialised before SetUp runs, so they rely on scratch being set once the
    // base class is constructed.
    const std::string victim = scratch / "victim";
    const std::string planted = scratch / "shared/perf.md";
};

TEST_F(PlantedLink, ALinkPlantedBeforeTheStartIsRefusedBeforeAnythingRuns) {
    fs::create_symlink(victim, planted);
    // lchown, like chown -h, changes the link and not the file it points to.
    ASSERT_EQ(lchown(planted.c_str(), kOtherUser, 0), 0);
    // Counted after the import in SetUp, so an equal count later means the refused run sent no
    // request at all.
    const auto before = service->Requests().size();
    const auto result =
        Run({"run", "--samples", "2", "--export-markdown", planted, "acme/shop", "touch", scratch / "ran"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, fmt::format("Error: cannot write the export file \"{}\": not following the symbolic link: "
                                      "the link belongs to another user\n",
                                      planted));
    EXPECT_FALSE(fs::exists(scratch / "ran"));
    EXPECT_EQ(service->Requests().size(), before);
    EXPECT_EQ(ReadFile(victim), "root only\n");
}

// The export path is still free when the tool starts, so a check at startup finds nothing to
// refuse. The profiled command itself plants the link, and the "open" in the expected message
// tells this refusal from the early one.
TEST_F(PlantedLink, ALinkPlantedDuringTheRunIsRefusedAtTheWrite) {
    service->ScriptTracesInOrder({{R"([{"transaction":"cli","wallTime":10,"url":"u","layers":null,"id":"t1"}])"}});
    const auto result =
        Run({"run", "--samples", "1", "--export-markdown", planted, "acme/shop", "sh", "-c", PlantCommand()});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(fmt::format("Error: cannot write the export file \"{0}\": open {0}: not following the "
                                          "symbolic link: the link belongs to another user\n",
                                          planted)),
              std::string::npos)
        << result.err;
    EXPECT_EQ(ReadFile(victim), "root only\n");
    // Replacing the link with a regular file would leave the victim intact too, so its survival is
    // checked separately.
    EXPECT_TRUE(fs::is_symlink(planted));
}

TEST_F(PlantedLink, TheUsersOwnLinksInTheirHomeAreFollowed) {
    // settings.json and the history kept in a dotfiles checkout, linked in.
    fs::create_directories(scratch / "dotfiles");
    // Moved rather than copied, because create_symlink fails if the path is still taken.
    fs::rename(SettingsFile(), scratch / "dotfiles/settings.json");
    fs::create_symlink(scratch / "dotfiles/settings.json", SettingsFile());
    // Without a history file yet, the link below dangles and the run has to create the target
    // through it.
    if (fs::exists(HistoryFile())) fs::rename(HistoryFile(), scratch / "dotfiles/history.json");
    fs::create_symlink(scratch / "dotfiles/history.json", HistoryFile());
    // Imported again so that settings.json is written through the link, as the run below does for
    // the history.
    ImportSettings();
    service->ScriptTracesInOrder({{R"([{"transaction":"cli","wallTime":10,"url":"u","layers":null,"id":"t1"}])"}});
    const auto result = Run({"run", "--samples", "1", "--export-json", scratch / "report.json", "acme/shop", "true"});
    ASSERT_EQ(result.status, 0) << result.err;
    // is_symlink looks at the path itself, so a write that swapped the link for a regular file
    // fails here; the contents are then read from the link targets.
    EXPECT_TRUE(fs::is_symlink(SettingsFile()));
    EXPECT_TRUE(fs::is_symlink(HistoryFile()));
    EXPECT_NE(ReadFile(scratch / "dotfiles/history.json").find("\"t1\""), std::string::npos);
    EXPECT_NE(ReadFile(scratch / "dotfiles/settings.json").find("acme"), std::string::npos);
}

// Kept apart from PlantedLink so that these cases also run without root.
class ExportTargets : public ServiceFixture {};

TEST_F(ExportTargets, OneFileForTwoExportsOrTheToolsOwnFilesIsAFlagError) {
    ImportSettings();
    const std::string settingsBefore = ReadFile(SettingsFile());
    fs::create_directories(scratch / "reports");
    // This link belongs to the same user, so ownership gives no reason to refuse it; only where it
    // leads does.
    fs::create_symlink(SettingsFile(), scratch / "reports/settings-link.json");
    struct Case {
        std::vector<std::string> flags;
        std::string error;
    };
    const std::string report = scratch / "reports/perf.json";
    // The first case spells one path in two ways, and since perf.json does not exist, there is no
    // file to compare. The error names the second flag and mentions the first.
    const std::vector<Case> cases = {
        {{"--export-json", report, "--export-markdown", scratch / "reports/../reports/perf.json"},
         fmt::format("Error: invalid argument \"{}\" for \"--export-markdown\" flag: the same file as "
                     "\"--export-json\"\n",
                     scratch / "reports/../reports/perf.json")},
        {{"--export-junit", SettingsFile()},
         fmt::format("Error: invalid argument \"{}\" for \"--export-junit\" flag: it is the tool's own settings.json\n",
                     SettingsFile())},
        {{"--export-json", scratch / "reports/settings-link.json"},
         fmt::format("Error: invalid argument \"{}\" for \"--export-json\" flag: it is the tool's own settings.json\n",
                     scratch / "reports/settings-link.json")},
        {{"--export-markdown", HistoryFile()},
         fmt::format("Error: invalid argument \"{}\" for \"--export-markdown\" flag: it is the tool's own "
                     "run-history.json\n",
                     HistoryFile())},
        {{"--export-markdown", HistoryFile() + ".lock"},
         fmt::format("Error: invalid argument \"{}\" for \"--export-markdown\" flag: it is the tool's own "
                     "run-history.json.lock\n",
                     HistoryFile() + ".lock")},
    };
    const auto before = service->Requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        std::vector<std::string> args = {"run", "--samples=2"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"acme/shop", "touch", scratch / "ran"});
        const auto result = Run(args);
        EXPECT_EQ(result.status, 1);
        // Only the beginning is compared, so text after the error line does not matter.
        EXPECT_TRUE(result.err.starts_with(c.error)) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // Checked once after the loop: nothing removes the marker, so a command started by any of the
    // cases would still show.
    EXPECT_FALSE(fs::exists(scratch / "ran"));
    EXPECT_EQ(service->Requests().size(), before);
    EXPECT_EQ(ReadFile(SettingsFile()), settingsBefore);
    EXPECT_FALSE(fs::exists(report));
}

}  // namespace
}  // namespace morvalen::testing
