/*
 * The first two tests check name matching on strings alone; the third looks up commands in a
 * scratch directory with real files and modes. It hands LookPath an Environment of its own instead
 * of the PATH of the test process, but it does change the working directory of that process.
 */
#include "utils/executable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/cli_runner.hpp"

namespace morvalen::utils {
namespace {

// A version is digits, one further character and digits again: php810 passes as 8, 1, 0, while
// php83 lacks the middle character. That character may not be a line feed, and the digits must be
// ASCII.
TEST(Executables, PhpInterpretersAreRecognisedByTheirLastPathPiece) {
    for (const std::string yes : {"php", "php8.3", "php7.4", "./php", "/usr/bin/php8.1", "bin/php", "php8-1",
                                  "php10.22", "php810", "php1x22"}) {
        EXPECT_TRUE(IsPhpExecutable(yes)) << yes;
    }
    for (const std::string no : {"", "php83", "php-cgi", "php8.1.2", "PHP", "/usr/bin/php/", "xphp", "php8.",
                                 "php8.3\n", "php8\n3", "php\xd9\xa3.1", "sudo"}) {
        EXPECT_FALSE(IsPhpExecutable(no)) << no;
    }
}

TEST(Executables, HttpClientsAreOnlyTheBareNames) {
    for (const std::string yes : {"curl", "wget", "http", "https"}) EXPECT_TRUE(IsHttpClientExecutable(yes)) << yes;
    for (const std::string no : {"/usr/bin/curl", "Curl", "curl ", "httpie", ""})
        EXPECT_FALSE(IsHttpClientExecutable(no)) << no;
}

TEST(Executables, LookPathSearchesLikeAShell) {
    testing::ScratchDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    testing::WriteFile(dir / "a/tool", "#!/bin/sh\n", std::filesystem::perms(0644));  // not executable
    testing::WriteFile(dir / "b/tool", "#!/bin/sh\n", std::filesystem::perms(0755));
    // a comes first on PATH, but its tool has no execute permission and is passed over for b/tool.
    // Asked for by its path, the same file is an error instead.
    Environment env({"PATH=" + dir / "a" + ":" + dir / "b"});
    EXPECT_EQ(LookPath("tool", env).value(), dir / "b/tool");
    EXPECT_EQ(LookPath("nosuch", env).error(), "exec: \"nosuch\": executable file not found in $PATH");
    EXPECT_EQ(LookPath(dir / "b/tool", env).value(), dir / "b/tool");
    EXPECT_EQ(LookPath(dir / "a/tool", env).error(), "exec: \"" + dir / "a/tool" + "\": permission denied");
    EXPECT_EQ(LookPath("./nosuch", env).error(), "exec: \"./nosuch\": no such file or directory");

    // A relative PATH entry is never trusted.
    std::filesystem::current_path(dir.Path());
    // From inside the scratch directory b does hold an executable tool, so the error is about the
    // relative entry and not a missing file.
    Environment relative({"PATH=b"});
    EXPECT_EQ(LookPath("tool", relative).error(),
              "exec: \"tool\": cannot run executable found relative to current directory");
    EXPECT_EQ(LookPath("tool", Environment({"PATH="})).error(), "exec: \"tool\": executable file not found in $PATH");
    // The working directory belongs to the process, so later tests would otherwise start in the
    // scratch directory.
    std::filesystem::current_path("/");
}

}  // namespace
}  // namespace morvalen::utils
