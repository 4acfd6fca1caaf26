#include "platform/file_handle.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tambrel {

class FileHandle::Twin {
public:
    explicit Twin(int fd) : fd_(fd) {}
    ~Twin() { ::close(fd_); }
    Twin(const Twin&) = delete;
    Twin& operator=(const Twin&) = delete;
    int fd() const { return fd_; }

private:
    const int fd_;
};

FileHandle FileHandle::create(int fd, std::chrono::milliseconds bound)
{
    FileHandle handle(fd);
    handle.bound_ = bound;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return handle;
    if (S_ISSOCK(st.st_mode)) {
        handle.mode_ = Mode::socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // A second open of the same pipe or terminal has its own status
        // flags, so O_NONBLOCK here leaves the host's side alone. (A regular
        // file is not reopened: its offset is shared with the host, and it
        // never waits for a reader.)
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int twin = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (twin >= 0) {
            handle.mode_ = Mode::nonBlockingTwin;
            handle.twin_ = std::make_shared<const Twin>(twin);
        }
    }
    return handle;
}

bool FileHandle::writeData(std::span<const std::byte> bytes) const
{
    if (fd_ < 0) return false;
    if (mode_ == Mode::blocking) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        return n == static_cast<ssize_t>(bytes.size());
    }
    const int fd = mode_ == Mode::nonBlockingTwin ? twin_->fd() : fd_;
    const auto deadline = std::chrono::steady_clock::now() + bound_;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A line that fits the pipe's buffer goes in one write or not at all.
        const ssize_t n = mode_ == Mode::socket ? ::send(fd, bytes.data() + done, bytes.size() - done,
                                                         MSG_DONTWAIT | MSG_NOSIGNAL)
                                                : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

} // namespace tambrel
