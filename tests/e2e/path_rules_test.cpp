// Where the file goes, under the rules a host relies on: only a file or a
// link at the path is replaced, the path's bytes reach the kernel and the
// console unchanged, ".." is the kernel's, and a lost working directory is
// said so.
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/gtest_support.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;

// One server per kind for the suite: these runs only need one to answer.
class PathRules : public EndToEndTest, public ::testing::WithParamInterface<ServerKind> {
protected:
    // Runs the recorder for `out` to its start failure; gives its one line.
    std::string startFailureLine(const std::string& out, const std::string& cwd = {})
    {
        if (!spawnRecorder(out, cwd)) return "no recorder";
        auto exit = recorder().waitForExit(exitTimeout);
        EXPECT_TRUE(exit && exit->exitedWith(2)) << (exit ? exit->describe() : "still running");
        EXPECT_EQ(recorder().stdoutText(), "");
        const std::string err = recorder().stderrText();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        std::cout << "[  measure ] line: " << err;
        return err;
    }
};

struct Standing {
    const char* name;
    const char* said; // how the line names it
    std::function<void(const fs::path&)> make;
    mode_t type;
};

void bindSocket(const fs::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd); // the socket file stays
}

// A named pipe (a host reading the recording live), a device node (made
// here, never in /dev) or a socket: status 2, a line naming it, untouched.
TEST_P(PathRules, WhatIsNotAFileIsLeftAloneAndNamed)
{
    if (!useSuiteServer(GetParam())) return;
    const Standing cases[] = {
        {"fifo", "a named pipe (FIFO)", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         S_IFIFO},
        {"device", "a character device",
         [](const fs::path& p) {
             ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
         },
         S_IFCHR},
        {"socket", "a socket", bindSocket, S_IFSOCK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir() / (std::string(c.name) + ".caf");
        c.make(path);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const std::string line = startFailureLine(path.string());
        EXPECT_EQ(line.rfind("ERROR: ", 0), 0u) << line;
        EXPECT_NE(line.find(path.string()), std::string::npos) << line;
        EXPECT_NE(line.find(c.said), std::string::npos) << line;
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "removed";
        EXPECT_EQ(after.st_mode & S_IFMT, c.type);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
    }
}

// Linux paths are bytes: the line that explains the failure arrives with them.
TEST_P(PathRules, ALineNamingANonUtf8PathCarriesItsBytes)
{
    if (!useSuiteServer(GetParam())) return;
    const fs::path plain = dir() / "plain\xFF";
    std::ofstream(plain) << "plain";
    const std::string line = startFailureLine((plain / "rec.caf").string());
    EXPECT_EQ(line.rfind("ERROR: ", 0), 0u) << line;
    EXPECT_NE(line.find(plain.string()), std::string::npos) << line;
}

// "link/.." is where the kernel takes it: the parent of the link's target.
TEST_P(PathRules, DotDotAfterALinkGoesWhereTheKernelGoes)
{
    if (!useSuiteServer(GetParam())) return;
    fs::create_directories(dir() / "elsewhere" / "inner");
    fs::create_directories(dir() / "here");
    fs::create_directory_symlink(dir() / "elsewhere" / "inner", dir() / "here" / "link");
    if (!startRecording("link/../rec.caf", (dir() / "here").string())) return;
    EXPECT_FALSE(recorder().signal(SIGTERM));
    auto exit = recorder().waitForExit(exitTimeout);
    ASSERT_TRUE(exit && exit->exitedWith(0)) << recorder().stderrText();
    EXPECT_TRUE(fs::is_regular_file(dir() / "elsewhere" / "rec.caf"));
    EXPECT_FALSE(fs::exists(dir() / "here" / "rec.caf"));
    expectReadableCaf((dir() / "elsewhere" / "rec.caf").string());
}

// A relative path in a working directory that was removed is a start
// failure that says so, not a file quietly put below "/".
TEST_P(PathRules, ARelativePathInARemovedWorkingDirectoryFailsClearly)
{
    if (!useSuiteServer(GetParam())) return;
    fs::create_directory(dir() / "gone");
    if (!spawnRecorderCommand({"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$0\" --out rec.caf",
                               TAMBREL_BINARY, (dir() / "gone").string()}))
        return;
    auto& run = recorder();
    auto exit = run.waitForExit(exitTimeout);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(2)) << exit->describe();
    const std::string err = run.stderrText();
    std::cout << "[  measure ] line: " << err;
    EXPECT_EQ(err.rfind("ERROR: ", 0), 0u) << err;
    EXPECT_NE(err.find("working directory"), std::string::npos) << err;
    EXPECT_NE(err.find("rec.caf"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists("/rec.caf"));
}

INSTANTIATE_TEST_SUITE_P(Servers, PathRules, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         [](const auto& p) { return nameOf(p.param); });

} // namespace
} // namespace tambrel::testing
