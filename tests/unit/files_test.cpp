#include "utils/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/cli_runner.hpp"
#include "utils/json.hpp"

namespace morvalen::utils {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScratchDir;

TEST(AtomicReplace, NewFilesArePrivateAndReplacedFilesKeepTheirMode) {
    ScratchDir dir;
    const std::string path = dir / "settings.json";
    ASSERT_TRUE(ReplaceFileAtomically(path, "one", 0600));
    EXPECT_EQ(ReadFile(path), "one");
    EXPECT_EQ(testing::FileMode(path), 0600u);

    chmod(path.c_str(), 0640);
    ASSERT_TRUE(ReplaceFileAtomically(path, "two", 0600));
    EXPECT_EQ(ReadFile(path), "two");
    EXPECT_EQ(testing::FileMode(path), 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);  // no leftovers
}

TEST(AtomicReplace, KeepsTheOwnerWhenPrivilegedToDoSo) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
    ScratchDir dir;
    const std::string path = dir / "settings.json";
    ASSERT_TRUE(ReplaceFileAtomically(path, "one", 0600));
    ASSERT_EQ(chown(path.c_str(), 4242, 4343), 0);
    ASSERT_TRUE(ReplaceFileAtomically(path, "two", 0600));
    struct stat status {};
    stat(path.c_str(), &status);
    EXPECT_EQ(status.st_uid, 4242u);
    EXPECT_EQ(status.st_gid, 4343u);
}

TEST(AtomicReplace, ReplacesTheFileBehindASymbolicLink) {
    ScratchDir dir;
    fs::create_directories(dir / "real");
    ASSERT_TRUE(ReplaceFileAtomically(dir / "real/settings.json", "old", 0600));
    fs::create_symlink("real/settings.json", dir / "link.json");
    ASSERT_TRUE(ReplaceFileAtomically(dir / "link.json", "new", 0600));
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(ReadFile(dir / "real/settings.json"), "new");
}

TEST(AtomicReplace, FailuresNameTheOperationAndPath) {
    ScratchDir dir;
    auto missing = ReplaceFileAtomically(dir / "nope/settings.json", "x", 0600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "open " + dir / "nope/settings.json" + ": no such file or directory");
}

TEST(AtomicReplace, ConcurrentWritersNeverLeaveAMixedFile) {
    ScratchDir dir;
    const std::string path = dir / "run-history.json";
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&path, w] {
            const std::string content =
                "{\"w\":\"" + std::string(static_cast<std::size_t>(20000 + w * 1000), static_cast<char>('a' + w)) +
                "\"}";
            for (int i = 0; i < 25; ++i) ASSERT_TRUE(ReplaceFileAtomically(path, content, 0600));
        });
    }
    std::atomic<bool> done = false;
    std::thread reader([&] {
        while (!done) {
            auto text = ReadWholeFile(path);
            if (text) {
                ASSERT_TRUE(json::Parse(*text)) << text->substr(0, 30);
            }
        }
    });
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_TRUE(json::Parse(ReadFile(path)));
}

}  // namespace
}  // namespace morvalen::utils
