/*
 * Exercises atomic replacement, bounded reading and the comparison of paths on a real file system,
 * each test in a scratch directory of its own. Most replacement tests prepare a target with a
 * certain mode, owner, link or leftover, replace it, and then check both the content and what else
 * is in the directory, where a forgotten temporary file would show. Child processes are used where
 * a size limit, a change of user or a death must not reach the test runner. Tests that have to
 * give files to other users skip themselves unless they run as root.
 */
#include "utils/files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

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
    // The mode argument applies only to files that do not exist yet. The target was set to 0640 by
    // hand, and the 0600 passed here must not override it.
    ASSERT_TRUE(ReplaceFileAtomically(path, "two", 0600));
    EXPECT_EQ(ReadFile(path), "two");
    EXPECT_EQ(testing::FileMode(path), 0640u);
    // Counts the directory entries: the target alone is 1, and a temporary file left by either
    // write would make it more.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);  // no leftovers
}

TEST(AtomicReplace, KeepsTheOwnerWhenPrivilegedToDoSo) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
    ScratchDir dir;
    const std::string path = dir / "settings.json";
    ASSERT_TRUE(ReplaceFileAtomically(path, "one", 0600));
    ASSERT_EQ(chown(path.c_str(), 4242, 4343), 0);
    // A replacement made by root is a new file owned by root, so the old owner and group have to
    // be put on it explicitly. Without that, the user the file belongs to could lose access to it.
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
    // The link target is relative, so it has to be resolved from the directory of the link and not
    // from the working directory of the process.
    fs::create_symlink("real/settings.json", dir / "link.json");
    ASSERT_TRUE(ReplaceFileAtomically(dir / "link.json", "new", 0600));
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(ReadFile(dir / "real/settings.json"), "new");
}

// Links are followed only where nobody else could have planted them: the
// kernel's rule for sticky directories, kept for writes that replace by name.
TEST(AtomicReplace, LinksAreFollowedOnlyWhereNobodyElseCouldPlantThem) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
    constexpr uid_t kOther = 4242;
    struct Case {
        const char* name;
        mode_t directoryMode;
        uid_t directoryOwner;
        uid_t linkOwner;
        const char* refusal;  // nullptr: followed
    };
    // The second case breaks two rules, as the link is foreign and its directory is writable by
    // others; the expected message shows that the link's owner is judged first. The third case
    // shows that the sticky bit does not make up for a directory others may write, even when the
    // link is ours.
    const Case cases[] = {
        {"our link in our private directory", 0700, 0, 0, nullptr},
        {"another user's link in a sticky shared directory", 01777, 0, kOther, "the link belongs to another user"},
        {"our link in a sticky shared directory", 01777, 0, 0, "its directory is writable by others"},
        {"our link in another user's directory", 0755, kOther, 0, "its directory belongs to another user"},
        {"our link in a directory others may write", 0777, 0, 0, "its directory is writable by others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string victim = dir / "victim";
        ASSERT_TRUE(ReplaceFileAtomically(victim, "secret", 0600));
        fs::create_directories(dir / "shared");
        chmod((dir / "shared").c_str(), c.directoryMode);
        ASSERT_EQ(chown((dir / "shared").c_str(), c.directoryOwner, 0), 0);
        const std::string link = dir / "shared/perf.md";
        fs::create_symlink(victim, link);
        // Changes the owner of the link itself. A plain chown would follow the link, give the
        // victim away and leave the link as ours.
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, 0), 0);

        auto written = ReplaceFileAtomically(link, "report", 0644);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(written) << written.error();
            EXPECT_EQ(ReadFile(victim), "report");
            EXPECT_TRUE(fs::is_symlink(link));
            continue;
        }
        ASSERT_FALSE(written);
        // A refusal has to say which path and which rule stopped the write. The victim must also
        // be untouched, and the link must not have been replaced by a regular file.
        EXPECT_EQ(written.error(), fmt::format("open {}: not following the symbolic link: {}", link, c.refusal));
        EXPECT_EQ(ReadFile(victim), "secret");
        EXPECT_TRUE(fs::is_symlink(link));
        // The resolving step refuses on its own as well, so a caller that asks for the target
        // before writing gets the same answer.
        EXPECT_FALSE(ResolveWriteTarget(link));
    }
}

// Each hop of a chain is judged where its link sits.
TEST(AtomicReplace, EveryLinkOfAChainIsJudged) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
    ScratchDir dir;
    fs::create_directories(dir / "home/shared");
    // The mode is set separately because the umask limits what create_directories grants, and the
    // directory must really be sticky and writable by everybody.
    chmod((dir / "home/shared").c_str(), 01777);
    ASSERT_TRUE(ReplaceFileAtomically(dir / "victim", "secret", 0600));
    fs::create_symlink(dir / "victim", dir / "home/shared/planted");
    ASSERT_EQ(lchown((dir / "home/shared/planted").c_str(), 4242, 0), 0);
    fs::create_symlink("shared/planted", dir / "home/mine");  // our own link, to theirs
    // The first hop passes, being our link in our directory; the second sits in the shared
    // directory and belongs to user 4242. Judging only the first link would overwrite the victim.
    EXPECT_FALSE(ReplaceFileAtomically(dir / "home/mine", "report", 0644));
    EXPECT_EQ(ReadFile(dir / "victim"), "secret");
}

TEST(NameSameFile, SameNameSameDirectoryOrOneFileUnderTwoNames) {
    ScratchDir dir;
    fs::create_directories(dir / "sub");
    ASSERT_TRUE(ReplaceFileAtomically(dir / "a.json", "x", 0600));
    fs::create_hard_link(dir / "a.json", dir / "hard.json");
    fs::create_symlink("a.json", dir / "soft.json");
    // The rule is tried from easy to hard: a detour through "..", a second hard link, a symbolic
    // link, a file not made yet in a directory that exists, and finally paths whose directory is
    // missing too, where only the spelling can be compared.
    EXPECT_TRUE(NameSameFile(dir / "a.json", dir / "sub/../a.json"));
    EXPECT_TRUE(NameSameFile(dir / "a.json", dir / "hard.json"));
    EXPECT_TRUE(NameSameFile(dir / "soft.json", dir / "a.json"));
    EXPECT_TRUE(NameSameFile(dir / "sub/new.md", dir / "sub/./new.md"));
    EXPECT_TRUE(NameSameFile(dir / "missing/x.md", dir / "missing/../missing/x.md"));
    // The same last name is not enough: the directories differ, and sub/a.json does not exist.
    EXPECT_FALSE(NameSameFile(dir / "a.json", dir / "sub/a.json"));
    EXPECT_FALSE(NameSameFile(dir / "missing/x.md", dir / "missing/y.md"));
}

TEST(AtomicReplace, FailuresNameTheOperationAndPath) {
    ScratchDir dir;
    auto missing = ReplaceFileAtomically(dir / "nope/settings.json", "x", 0600);
    ASSERT_FALSE(missing);
    // The slash binds tighter than the plus, so the path is joined before the message is put
    // together. The missing parent directory is reported, not created.
    EXPECT_EQ(missing.error(), "open " + dir / "nope/settings.json" + ": no such file or directory");
}

TEST(AtomicReplace, ConcurrentWritersNeverLeaveAMixedFile) {
    ScratchDir dir;
    const std::string path = dir / "run-history.json";
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&path, w] {
            // Each writer has its own letter and length, from 20000 characters for w = 0 to 23000
            // for w = 3. If a shorter text were written over a longer one in place, the tail of
            // the longer one would remain after the closing brace and the result would not parse.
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
            // Until the first writer has finished there is no file, so a failed read is passed
            // over. Whatever can be read must be complete JSON.
            if (text) {
                ASSERT_TRUE(json::Parse(*text)) << text->substr(0, 30);
            }
        }
    });
    for (auto& writer : writers) writer.join();
    // The flag is set only after all writers have ended, so the reader overlaps with their whole
    // work, and its loop can end before it is joined.
    done = true;
    reader.join();
    EXPECT_TRUE(json::Parse(ReadFile(path)));
}

TEST(ReadWholeFile, OnlyRegularFilesOfBoundedSizeAreRead) {
    ScratchDir dir;
    const std::string fifo = dir / "fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.json");
    struct Case {
        std::string path;
        std::string error;
    };
    // The type has to be checked on the opened file and through links: the device behind zero.json
    // would never reach an end, and a directory can be opened for reading without an error.
    const std::vector<Case> cases = {
        {fifo, "open " + fifo + ": not a regular file"},  // no writer: would block a plain open
        {dir / "zero.json", "open " + dir / "zero.json" + ": not a regular file"},
        {dir.Path().string(), "open " + dir.Path().string() + ": not a regular file"},
        {dir / "missing.json", "open " + dir / "missing.json" + ": no such file or directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadWholeFile(c.path).error(), c.error);

    testing::WriteFile(dir / "big.json", std::string(4096, 'x'));
    // The limit is inclusive: 4096 bytes pass a limit of 4096 and fail one of 4095. A file that is
    // too large gives an error and not a shortened text.
    EXPECT_EQ(ReadWholeFile(dir / "big.json", 4096).value(), std::string(4096, 'x'));
    EXPECT_EQ(ReadWholeFile(dir / "big.json", 4095).error(),
              "read " + dir / "big.json" + ": file larger than 4095 bytes");
}

TEST(AtomicReplace, ResetModeAndNonRegularTargets) {
    ScratchDir dir;
    const std::string path = dir / "settings.json";
    testing::WriteFile(path, "old", fs::perms(0644));
    // Reset is the opposite of the default: the 0600 passed here wins over the existing 0644.
    ASSERT_TRUE(ReplaceFileAtomically(path, "new", 0600, ExistingMode::Reset));
    EXPECT_EQ(testing::FileMode(path), 0600u);

    // A FIFO or a device behind a link is neither written to nor replaced.
    const std::string fifo = dir / "run-history.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "null.json");
    EXPECT_EQ(ReplaceFileAtomically(fifo, "{}", 0600).error(), "open " + fifo + ": not a regular file");
    EXPECT_EQ(ReplaceFileAtomically(dir / "null.json", "{}", 0600).error(),
              "open " + dir / "null.json" + ": not a regular file");
    EXPECT_TRUE(fs::is_fifo(fifo));
    // Run as root, a replacement by name could turn /dev/null into a regular file for the whole
    // system, so the device itself is checked too.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(AtomicReplace, AnInterruptedWriteLeavesTheOldFileAndNothingElse) {
    ScratchDir dir;
    const std::string path = dir / "run-history.json";
    testing::WriteFile(path, "{}", fs::perms(0600));
    // The file size limit kills the writer (SIGXFSZ) in the middle of its write.
    const pid_t writer = fork();
    if (writer == 0) {
        // The limit is set in the child only. It is 1 MiB and the content 8 MiB, so the signal
        // arrives while most of the data is still unwritten.
        const rlimit limit{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        (void)ReplaceFileAtomically(path, std::string(8 << 20, 'x'), 0600);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(ReadFile(path), "{}");
    // A killed process cannot clean up after itself, so the partial content must not have had a
    // name in the directory while it was being written.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(AtomicReplace, StaleTemporaryFilesOfOursAreRemoved) {
    ScratchDir dir;
    const std::string path = dir / "run-history.json";
    for (const std::string name : {".run-history.json.tmp-old", ".run-history.json.tmp-fresh", ".other.tmp-old"})
        testing::WriteFile(dir / name, "partial");
    // These names hold no process id, so age alone decides: an hour is old enough to be removed, a
    // file just written is not. The third file is as old as the first but belongs to another
    // target.
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(dir / ".run-history.json.tmp-old", hourAgo);
    fs::last_write_time(dir / ".other.tmp-old", hourAgo);
    ASSERT_TRUE(ReplaceFileAtomically(path, "{}", 0600));
    EXPECT_FALSE(fs::exists(dir / ".run-history.json.tmp-old"));
    EXPECT_TRUE(fs::exists(dir / ".run-history.json.tmp-fresh"));  // may be a live writer's
    EXPECT_TRUE(fs::exists(dir / ".other.tmp-old"));               // not ours
}

TEST(AtomicReplace, LeftoversOfAWriterThatIsGoneAreRemovedWhateverTheirAge) {
    ScratchDir dir;
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Waiting reaps the child. Until then its process id would still exist, and its leftover would
    // look like that of a live writer.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // The name holds the target, the writer's process id and 16 hexadecimal digits. Both files are
    // new, so only the process id can explain why one goes and the other stays.
    const std::string leftover = fmt::format(".settings.json.tmp-{}-0123456789abcdef", gone);
    const std::string live = fmt::format(".settings.json.tmp-{}-0123456789abcdef", getpid());
    for (const auto& name : {leftover, live}) testing::WriteFile(dir / name, R"({"token":"secret"})");
    ASSERT_TRUE(ReplaceFileAtomically(dir / "settings.json", "{}", 0600));
    EXPECT_FALSE(fs::exists(dir / leftover));
    EXPECT_TRUE(fs::exists(dir / live));  // its writer may still rename it
}

// Runs `write` in a child process as an unprivileged user (root may write
// anywhere, so a read-only directory would not stop it); true when it succeeded.
bool writesAsUnprivilegedUser(const std::function<bool()>& write) {
    const pid_t child = fork();
    if (child == 0) {
        // The order matters: groups and group id have to be dropped while the process is still
        // root, as setuid takes away the right to change them.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        // The result travels back as the exit status, since memory is not shared after a fork.
        // _exit keeps the child from running the exit handlers of the test program it was copied
        // from.
        _exit(write() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A write that fails, a user change that fails and a death by signal all give false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AtomicReplace, AReadOnlyDirectoryWithWritableFilesIsRewrittenInPlace) {
    ScratchDir scratch;
    // The unprivileged child has to pass through the scratch directory to reach the one under
    // test.
    fs::permissions(scratch.Path(), fs::perms(0755));
    const fs::path dir = scratch.Path() / "managed";
    fs::create_directories(dir);
    const std::string settings = (dir / "settings.json").string();
    testing::WriteFile(settings, "old", fs::perms(0644));
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(settings.c_str(), 65534, 65534), 0);
    }
    // Write permission goes away only after the file has been made. From here on nothing can be
    // created or renamed in the directory, so overwriting the existing file is the only way left.
    fs::permissions(dir, fs::perms(0500));
    EXPECT_TRUE(writesAsUnprivilegedUser(
        [&] { return ReplaceFileAtomically(settings, "new settings", 0600, ExistingMode::Reset).has_value(); }));
    EXPECT_EQ(ReadFile(settings), "new settings");
    // Reset must hold on this path too, where no new file with a fresh mode takes the old one's
    // place. The child may change the mode because it owns the file.
    EXPECT_EQ(testing::FileMode(settings), 0600u);
    // A file that does not exist yet cannot be made there.
    EXPECT_FALSE(writesAsUnprivilegedUser(
        [&] { return ReplaceFileAtomically((dir / "run-history.json").string(), "{}", 0600).has_value(); }));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(AtomicReplace, AFailedInPlaceRewriteKeepsTheOldContent) {
    ScratchDir scratch;
    fs::permissions(scratch.Path(), fs::perms(0755));
    const fs::path dir = scratch.Path() / "managed";
    fs::create_directories(dir);
    const std::string settings = (dir / "settings.json").string();
    const std::string old = R"({"token":"cli-token","apps":{},"endpoint":""})";
    testing::WriteFile(settings, old, fs::perms(0600));
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(settings.c_str(), 65534, 65534), 0);
    }
    fs::permissions(dir, fs::perms(0500));
    // A full disk, as the file size limit makes writes fail with EFBIG.
    EXPECT_FALSE(writesAsUnprivilegedUser([&] {
        // With the signal ignored, a write beyond the limit returns an error instead of killing
        // the process, so the code under test gets the chance to react.
        signal(SIGXFSZ, SIG_IGN);
        // The new content of 64 KiB cannot fit into 4096 bytes, but the old content can, so
        // putting it back is possible under the same limit.
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        return ReplaceFileAtomically(settings, std::string(64 << 10, 'x'), 0600, ExistingMode::Reset).has_value();
    }));
    // An in-place rewrite touches the only copy, so after the failure the old content must be back
    // in full, neither cut short nor mixed with the new.
    EXPECT_EQ(ReadFile(settings), old);
}

}  // namespace
}  // namespace morvalen::utils
