// Console writes with a bound: a host that never reads its end of standard
// error must not hold up the writer of a line for long, and the host's
// descriptor keeps the flags it had.
#include "platform/file_handle.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tambrel::testing {
namespace {

using namespace std::chrono_literals;

enum class Stream { pipe, socket };

struct Ends {
    int read = -1;
    int write = -1;
    ~Ends()
    {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

void open(Stream kind, Ends& ends)
{
    int fds[2];
    if (kind == Stream::pipe) {
        ASSERT_EQ(::pipe(fds), 0);
    } else {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }
    ends.read = fds[0];
    ends.write = fds[1];
}

// Fills the stream from a separate non-blocking descriptor of our own, as a
// host's earlier lines would.
void fill(Stream kind, int writeEnd)
{
    const std::string filler(4096, 'x');
    if (kind == Stream::socket) {
        while (::send(writeEnd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
        }
        while (::send(writeEnd, filler.data(), 1, MSG_DONTWAIT) > 0) {
        }
        return;
    }
    const int twin = ::open(("/proc/self/fd/" + std::to_string(writeEnd)).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(twin, 0);
    while (::write(twin, filler.data(), filler.size()) > 0) {
    }
    while (::write(twin, filler.data(), 1) > 0) {
    }
    ::close(twin);
}

class BoundedWrite : public ::testing::TestWithParam<Stream> {};

TEST_P(BoundedWrite, GivesUpOnAFullStreamInTimeAndLeavesTheHostsFlagsAlone)
{
    Ends ends;
    open(GetParam(), ends);
    const int flagsBefore = ::fcntl(ends.write, F_GETFL);
    const FileHandle handle = FileHandle::create(ends.write, 50ms);
    EXPECT_EQ(::fcntl(ends.write, F_GETFL), flagsBefore);

    const std::string line = "ERROR: append failed: No space left on device\n";
    const auto bytes = std::as_bytes(std::span(line.data(), line.size()));
    ASSERT_TRUE(handle.writeData(bytes));
    std::string got(line.size(), '\0');
    ASSERT_EQ(::read(ends.read, got.data(), got.size()), ssize_t(line.size()));
    EXPECT_EQ(got, line);

    fill(GetParam(), ends.write);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(handle.writeData(bytes));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 40ms);
    EXPECT_LT(took, 1s) << "the write waited far past its bound";
    EXPECT_EQ(::fcntl(ends.write, F_GETFL), flagsBefore);
    EXPECT_EQ(flagsBefore & O_NONBLOCK, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, BoundedWrite, ::testing::Values(Stream::pipe, Stream::socket),
                         [](const auto& row) {
                             return std::string(row.param == Stream::pipe ? "pipe" : "socket");
                         });

// A regular file is written through the host's own descriptor, at the
// offset the host's earlier writes left.
TEST(BoundedWrite, ARegularFileKeepsTheSharedOffset)
{
    const testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string name = dir.file("console");
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "host\n", 5), 5);
    const FileHandle handle = FileHandle::create(fd, 50ms);
    const std::string line = "ours\n";
    EXPECT_TRUE(handle.writeData(std::as_bytes(std::span(line.data(), line.size()))));
    std::string got(16, '\0');
    const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
    got.resize(n > 0 ? std::size_t(n) : 0);
    EXPECT_EQ(got, "host\nours\n");
    ::close(fd);
}

} // namespace
} // namespace tambrel::testing
