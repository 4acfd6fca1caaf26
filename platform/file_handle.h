// A thin handle on an open file descriptor that writes whole buffers in one
// call. It never closes the descriptor: the standard streams outlive us.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

namespace tambrel {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}

    // Standard error for console lines, with writes bounded in time.
    static FileHandle fileHandleWithStandardError() { return create(2, consoleWriteBound); }
    static FileHandle fileHandleWithStandardOutput() { return FileHandle(1); }

    // A handle on `fd` whose writes never wait longer than `bound` for the
    // reader to make room (a host that does not read its end of a pipe):
    // the rest of a line is then dropped. The descriptor's own flags stay as
    // the host set them; a pipe or terminal is written through a separate
    // non-blocking open of it, a socket with per-call non-blocking sends.
    static FileHandle create(int fd, std::chrono::milliseconds bound);

    // The whole buffer in one write(2) where the stream takes it; the outcome
    // is the caller's to ignore.
    bool writeData(std::span<const std::byte> bytes) const;
    int fileDescriptor() const { return fd_; }

    static constexpr std::chrono::milliseconds consoleWriteBound{100};

private:
    enum class Mode { blocking, nonBlockingTwin, socket };
    class Twin; // closes the separate open of the stream when the last copy goes

    int fd_ = -1;
    Mode mode_ = Mode::blocking;
    std::chrono::milliseconds bound_{0};
    std::shared_ptr<const Twin> twin_; // set once when made, read-only after
};

} // namespace tambrel
