// A thin handle on an open file descriptor that writes whole buffers in one
// call. It never closes the descriptor: the standard streams outlive us.
#pragma once

#include <cstddef>
#include <span>

namespace tambrel {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}

    static FileHandle fileHandleWithStandardError() { return FileHandle(2); }
    static FileHandle fileHandleWithStandardOutput() { return FileHandle(1); }

    // One write(2) of the whole buffer; the outcome is the caller's to ignore.
    bool writeData(std::span<const std::byte> bytes) const;
    int fileDescriptor() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace tambrel
