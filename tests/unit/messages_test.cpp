// Every text a host may read after "ERROR: " that this program makes itself
// from file and location failures, in one table: each names what failed,
// where and why, in one sentence. The texts the session's contract fixes
// are checked word for word beside them.
#include "capture/session_error.h"
#include "platform/posix_file_manager.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/url.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <pulse/def.h>
#include <pulse/error.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;

// Provokes failures one row at a time and compares the resulting text with the row's expected
// sentence. Each row runs in a fresh temporary folder: its provoke function causes or builds the
// failure and reports the path involved, which then replaces the "@" in the expected text. File
// and location rows go through the real file manager and URL code, while the session, timer and
// sound server rows build their errors directly. Texts marked as ours must also pass a set of
// checks on their form.
struct MessageCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // characters gtest accepts there.
    const char* name;
    // Provokes the failure in `dir` and returns it; `path` is where.
    std::function<Status(const fs::path& dir, std::string& path)> provoke;
    // The text, with "@" standing for the path.
    std::string expected;
    bool ours = true; // false: the text is fixed by the session's contract
    // Lets gtest show the case by name in its messages; without a printer it would fall back to
    // dumping the object's bytes.
    friend void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }
};

// Only the first "@" is replaced, and the inserted path is not searched again, so a path
// containing "@" is harmless. "cannot remove @: x" with /d/take.caf becomes "cannot remove
// /d/take.caf: x"; a text without "@" comes back unchanged.
std::string withPath(std::string text, const std::string& path)
{
    if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, path);
    return text;
}

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, NameWhatFailedWhereAndWhyInOneSentence)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path;
    const Status failure = GetParam().provoke(dir.path(), path);
    // A Status that holds a value is a failure, so an empty one means nothing was provoked and
    // there is no text to read.
    ASSERT_TRUE(failure.has_value());
    const std::string& text = failure->localizedDescription();
    EXPECT_EQ(text, withPath(GetParam().expected, path));
    // The contract's texts, such as "no displays available", need not start with "cannot" or give
    // a cause, so only the exact comparison applies to them.
    if (!GetParam().ours) return;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line: " << text;
    EXPECT_EQ(text.rfind("cannot ", 0), 0u) << "says what failed first: " << text;
    // Rows that leave the path empty pass here, since an empty string is found in any text.
    EXPECT_NE(text.find(path), std::string::npos) << "names where: " << text;
    EXPECT_NE(text.find(": "), std::string::npos) << "says why: " << text;
    EXPECT_NE(text.back(), '.') << "a clause, as the lines around it are: " << text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Messages,
    ::testing::Values(
        MessageCase{"FolderWithAFileInTheWay",
                    [](const fs::path& dir, std::string& path) {
                        // The temporary stream closes at the end of this statement, so the file
                        // exists before the folder is requested. The path names this file and not
                        // "sub", because the message has to point at what blocks the way.
                        std::ofstream(dir / "plain") << "x";
                        path = (dir / "plain").string();
                        return PosixFileManager().createDirectory(
                            URL::fileURLWithPath((dir / "plain" / "sub").string()), true);
                    },
                    "cannot create folder @: a file of that name is in the way"},
        MessageCase{"FolderWhoseNameIsTooLong",
                    [](const fs::path& dir, std::string& path) {
                        // 300 characters exceed the 255-byte limit on one name in common Linux
                        // file systems. The message is expected to name this component, not the
                        // "sub" below it.
                        path = (dir / std::string(300, 'n')).string();
                        return PosixFileManager().createDirectory(
                            URL::fileURLWithPath((fs::path(path) / "sub").string()), true);
                    },
                    std::string("cannot create folder @: ") + std::strerror(ENAMETOOLONG)},
        MessageCase{
            "ANamedPipeWhereTheFileGoes",
            [](const fs::path& dir, std::string& path) {
                path = (dir / "take.caf").string();
                ::mkfifo(path.c_str(), 0600);
                return PosixFileManager().checkReplaceable(URL::fileURLWithPath(path));
            },
            "cannot replace @: a named pipe (FIFO) stands there, and only a file or a symbolic link is "
            "replaced; it was left as it is"},
        MessageCase{
            "ASocketWhereTheFileGoes",
            [](const fs::path& dir, std::string& path) {
                path = (dir / "take.caf").string();
                // Binding creates the socket's entry in the folder, and closing the descriptor
                // does not remove it, so a socket still stands at the path when it is checked.
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                // The zeroed address and the one byte held back keep the name terminated. The
                // folder's path must be short enough for sun_path, or the socket would be bound
                // under a cut-off name and not at the path checked.
                std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
                ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
                ::close(fd);
                return PosixFileManager().checkReplaceable(URL::fileURLWithPath(path));
            },
            "cannot replace @: a socket stands there, and only a file or a symbolic link is replaced; it "
            "was left as it is"},
        MessageCase{"ARemovalRefused",
                    [](const fs::path& dir, std::string& path) {
                        // A folder under the file's name makes the removal fail whatever the
                        // permissions, so the row also works when the tests run as root.
                        fs::create_directory(dir / "take.caf");
                        path = (dir / "take.caf").string();
                        return PosixFileManager().removeItem(URL::fileURLWithPath(path));
                    },
                    std::string("cannot remove @: ") + std::strerror(EISDIR)},
        MessageCase{"ARelativePathWithItsWorkingDirectoryGone",
                    [](const fs::path& dir, std::string& path) {
                        // The working directory belongs to the whole process, so it is saved here
                        // and restored before the row returns; later tests would otherwise run in
                        // a removed folder.
                        char saved[4096];
                        if (::getcwd(saved, sizeof saved) == nullptr)
                            return Status(Error{"test", 0, "no cwd"});
                        fs::create_directory(dir / "gone");
                        if (::chdir((dir / "gone").c_str()) != 0) return Status(Error{"test", 0, "no chdir"});
                        ::rmdir((dir / "gone").c_str());
                        path = "rec/take.caf";
                        // The URL has to be made while the working directory is gone. The reason
                        // is asked for only after the return to the saved folder, so it must be
                        // the one found at construction.
                        const URL location = URL::fileURLWithPath(path);
                        (void)::chdir(saved);
                        return location.unusableReason();
                    },
                    std::string("cannot place the relative path @: the working directory cannot be named: ") +
                        std::strerror(ENOENT)},
        MessageCase{
            .name = "NoDisplays",
            .provoke = [](const fs::path&,
                          std::string&) { return Status(sessionError(SessionErrorCode::noDisplays)); },
            .expected = "no displays available",
            .ours = false},
        MessageCase{
            .name = "InputRejected",
            .provoke = [](const fs::path&,
                          std::string&) { return Status(sessionError(SessionErrorCode::inputRejected)); },
            .expected = "asset writer rejected audio input",
            .ours = false},
        MessageCase{
            "ContentUnanswered",
            [](const fs::path&, std::string&) {
                // Built straight from its code, so the row does not wait out the 10 seconds its
                // text mentions.
                return Status(sessionError(SessionErrorCode::contentUnanswered));
            },
            "cannot list the outputs to record: the capture service did not answer within 10 seconds"},
        MessageCase{"CaptureStartUnanswered",
                    [](const fs::path&, std::string&) {
                        return Status(sessionError(SessionErrorCode::startUnanswered));
                    },
                    "cannot start the capture: the capture service did not answer within 10 seconds"},
        MessageCase{
            "ATimerTheSoundServerLoopCannotCreate",
            [](const fs::path&, std::string&) {
                return Status(timerError("the 5 s bound on starting the recording"));
            },
            "cannot set the timer for the 5 s bound on starting the recording: the sound server's loop "
            "could not create one"},
        MessageCase{"ARecordingThatCannotBeRead",
                    [](const fs::path&, std::string& path) {
                        // Here the "path" is the recording's name rather than a file, which lets
                        // the same "@" replacement and the check for where it failed serve this
                        // row too.
                        path = "Output";
                        return Status(readError("Output", PA_ERR_BADSTATE));
                    },
                    std::string("cannot read the recording of \"@\" from the sound server: ") +
                        pa_strerror(PA_ERR_BADSTATE)}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace tambrel::testing
