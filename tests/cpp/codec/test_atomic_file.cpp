/*
 * Checks AtomicFile: bytes given to write() become visible at the target only on commit(), and
 * destroying the object uncommitted leaves the old target and no temporary. Other tests cover the
 * modes of new and replaced files, the resolution of live, dangling, relative, chained and looping
 * links, and failures injected through set_atomic_file_failure_after_for_testing. Special nodes
 * such as FIFOs and character devices are written in place instead of replaced. After each
 * scenario the folder's entry count shows whether a temporary file remained. Failures surface as
 * JsonError with kind Open or Io.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "codec_fixtures.hpp"
#include "json/error.hpp"
#include "codec/atomic_file.hpp"

namespace ferrolinde::codec {
namespace {

using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// Counts the folder's direct entries only, without recursing. A folder holding just the target
// gives 1, so a leftover temporary shows up as 2.
std::size_t entries_in(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// The 20000-byte body and the tail arrive in separate writes. The target must still read "old"
// until commit.
TEST(AtomicFile, ReplacesTheTargetOnlyAtCommit) {
    ScratchFolder folder;
    const auto target = folder.path("model.json");
    write_file(target, "old");
    {
        AtomicFile file(target.string());
        const std::string body(20000, 'x');
        file.write(body.data(), body.size());
        file.write("tail", 4);
        EXPECT_EQ(read_file(target), "old");
        file.commit();
    }
    EXPECT_EQ(read_file(target), std::string(20000, 'x') + "tail");
    EXPECT_EQ(entries_in(folder.root()), 1u);
}

// The object is destroyed without commit.
TEST(AtomicFile, AnAbandonedFileLeavesTheTargetAndNoTemporary) {
    ScratchFolder folder;
    const auto target = folder.path("model.json");
    write_file(target, "old");
    {
        AtomicFile file(target.string());
        file.write("new", 3);
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries_in(folder.root()), 1u);
}

// umask 0022 turns the usual 0666 creation mode into 0644. umask returns the previous mask, which
// is restored only after commit because the file is created before then. The mask is process-wide
// while set.
TEST(AtomicFile, NewFileTakesTheUsualCreationMode) {
    ScratchFolder folder;
    const auto target = folder.path("fresh.json");
    const mode_t mask = ::umask(0022);
    AtomicFile file(target.string());
    file.write("{}", 2);
    file.commit();
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// The existing 0640 mode must survive replacement. Opening through the link must replace the file
// it names and leave the link itself a link.
TEST(AtomicFile, ReplacedFileKeepsItsModeAndLinksAreFollowed) {
    ScratchFolder folder;
    const auto target = folder.path("model.json");
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const auto link = folder.path("link.json");
    std::filesystem::create_symlink(target, link);
    AtomicFile file(link.string());
    file.write("new", 3);
    file.commit();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// Live and dangling links alike are written through: the link stays a link and the file it names
// (created when missing) holds the bytes. A relative target counts from the link's own folder.
TEST(AtomicFile, DanglingLinksAreWrittenThroughLikeLiveOnes) {
    ScratchFolder folder;
    std::filesystem::create_directory(folder.path("sub"));
    struct LinkCase {
        const char* link;
        std::string target;  // as stored in the link
        const char* created;
    };
    // The relative target is resolved from the link's folder, the root. "../upward_target.json"
    // stored in sub/upward.json resolves back to the root as well.
    const LinkCase cases[] = {
        {"absolute.json", folder.path("absolute_target.json").string(), "absolute_target.json"},
        {"relative.json", "sub/relative_target.json", "sub/relative_target.json"},
        {"sub/upward.json", "../upward_target.json", "upward_target.json"},
    };
    for (const LinkCase& link_case : cases) {
        const auto link = folder.path(link_case.link);
        std::filesystem::create_symlink(link_case.target, link);
        AtomicFile file(link.string());
        file.write("new", 3);
        file.commit();
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << link_case.link;
        EXPECT_EQ(read_file(folder.path(link_case.created)), "new") << link_case.link;
    }
    // A chain of links ends at its last target.
    std::filesystem::create_symlink("chain_b.json", folder.path("chain_a.json"));
    std::filesystem::create_symlink("chain_end.json", folder.path("chain_b.json"));
    {
        AtomicFile file(folder.path("chain_a.json").string());
        file.write("x", 1);
        file.commit();
    }
    EXPECT_EQ(read_file(folder.path("chain_end.json")), "x");
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("chain_b.json")));
    // A link into a missing folder, and a loop of links, fail like an open and leave the links.
    std::filesystem::create_symlink("missing/target.json", folder.path("nowhere.json"));
    std::filesystem::create_symlink("loop_b.json", folder.path("loop_a.json"));
    std::filesystem::create_symlink("loop_a.json", folder.path("loop_b.json"));
    for (const char* name : {"nowhere.json", "loop_a.json"}) {
        try {
            AtomicFile file(folder.path(name).string());
            ADD_FAILURE() << name;
        } catch (const json::JsonError& error) {
            EXPECT_EQ(error.kind(), json::JsonError::Kind::Open) << name;
        }
        EXPECT_TRUE(std::filesystem::is_symlink(folder.path(name))) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path("missing")));
}

// One injected-failure scenario. target_is_folder and folder_missing prepare the target path, and
// kind is the expected error kind.
struct FailureCase {
    const char* name;
    std::size_t fail_after;      // 0: no injected failure
    bool target_is_folder;
    bool folder_missing;
    json::JsonError::Kind kind;
};

class AtomicFileFailure : public ::testing::TestWithParam<FailureCase> {};

// The hook is reset to 0 on both the success and the failure path so later tests run without
// injected failures.
TEST_P(AtomicFileFailure, LeavesTheOldFileUnchanged) {
    const FailureCase& c = GetParam();
    ScratchFolder folder;
    auto target = folder.path("model.json");
    // The missing folder is never created, so the expected entry count for this case is 0.
    if (c.folder_missing) target = folder.path("missing/model.json");
    if (c.target_is_folder) {
        std::filesystem::create_directory(target);
    } else if (!c.folder_missing) {
        write_file(target, "old contents");
    }
    set_atomic_file_failure_after_for_testing(c.fail_after);
    try {
        AtomicFile file(target.string());
        const std::string body(10000, 'y');
        file.write(body.data(), body.size());
        file.write("end", 3);
        file.commit();
        set_atomic_file_failure_after_for_testing(0);
        FAIL() << "the save succeeded";
    } catch (const json::JsonError& error) {
        set_atomic_file_failure_after_for_testing(0);
        EXPECT_EQ(error.kind(), c.kind) << error.what();
    }
    if (c.target_is_folder) {
        EXPECT_TRUE(std::filesystem::is_directory(target));
    } else if (c.folder_missing) {
        EXPECT_FALSE(std::filesystem::exists(target));
    } else {
        EXPECT_EQ(read_file(target), "old contents");
    }
    EXPECT_EQ(entries_in(folder.root()), c.folder_missing ? 0u : 1u) << "a temporary file was left behind";
}

// 10003 bytes are written in total (10000 plus "end"). The thresholds 5000 and 10001 fall inside
// the first and the last write respectively.
INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicFileFailure,
    ::testing::Values(FailureCase{"midway", 5000, false, false, json::JsonError::Kind::Io},
                      FailureCase{"last_bytes", 10001, false, false, json::JsonError::Kind::Io},
                      FailureCase{"target_is_folder", 0, true, false, json::JsonError::Kind::Open},
                      FailureCase{"folder_missing", 0, false, true, json::JsonError::Kind::Open}),
    [](const auto& info) { return std::string(info.param.name); });

// Saving onto something that is not a regular file writes into it; the node stays what it was.
TEST(AtomicFile, AFifoIsWrittenInPlace) {
    ScratchFolder folder;
    const auto fifo = folder.path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char buffer[4096];
        // Reads until end of file, which arrives once the writer closes its end. Only then does
        // join return.
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
    });
    // The reader may not have opened its end yet; the writer's open then finds no reader.
    const std::string body(100000, 'z');
    // Up to 2000 attempts with a 1 ms pause, since opening without a reader fails at once, as the
    // next test shows.
    for (int attempt = 0;; ++attempt) {
        try {
            AtomicFile file(fifo.string());
            file.write(body.data(), body.size());
            file.commit();
            break;
        } catch (const json::JsonError& error) {
            ASSERT_LT(attempt, 2000) << error.what();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    reader.join();
    EXPECT_EQ(received, body);
    struct stat info {};
    // lstat looks at the node itself, so this proves the FIFO was not swapped for a regular file.
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(entries_in(folder.root()), 1u);
}

// The open must fail immediately instead of blocking. The message is the operating system's text
// with errno 6.
TEST(AtomicFile, AFifoWithoutReaderIsRefusedAtOnce) {
    ScratchFolder folder;
    const auto fifo = folder.path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        AtomicFile file(fifo.string());
        FAIL() << "a FIFO without a reader was opened";
    } catch (const json::JsonError& error) {
        EXPECT_EQ(error.kind(), json::JsonError::Kind::Open);
        EXPECT_STREQ(error.what(), "No such device or address (os error 6)");
    }
    struct stat info {};
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(entries_in(folder.root()), 1u);
}

// Private copies of /dev/null and /dev/full, made only where the process may create device nodes.
TEST(AtomicFile, DevicesAreWrittenInPlaceAndTheirErrorsReported) {
    ScratchFolder folder;
    const auto null_device = folder.path("null");
    const auto full_device = folder.path("full");
    // Creating device nodes needs privileges, so the test is skipped where mknod fails.
    if (::mknod(null_device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 ||
        ::mknod(full_device.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "cannot create device nodes here";
    }
    const std::string body(20000, 'q');
    {
        AtomicFile file(null_device.string());
        file.write(body.data(), body.size());
        file.commit();
    }
    // The full device accepts the open but fails the write, reported as Io with errno 28.
    try {
        AtomicFile file(full_device.string());
        file.write(body.data(), body.size());
        file.commit();
        FAIL() << "writing to a full device succeeded";
    } catch (const json::JsonError& error) {
        EXPECT_EQ(error.kind(), json::JsonError::Kind::Io);
        EXPECT_STREQ(error.what(), "No space left on device (os error 28)");
    }
    for (const auto& device : {null_device, full_device}) {
        struct stat info {};
        ASSERT_EQ(::lstat(device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << device;
    }
    // The two devices are the only entries, so no temporary was created beside them.
    EXPECT_EQ(entries_in(folder.root()), 2u);
}

}  // namespace
}  // namespace ferrolinde::codec
