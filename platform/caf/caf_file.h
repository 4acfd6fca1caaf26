// The output file on disk, written by the writer thread only: created once
// (never through a symbolic link, never over something that appeared there),
// samples written after the header at positions of our own, the data size in
// the header kept equal to the whole frames written so far.
#pragma once

#include "platform/caf/caf_format.h"
#include "platform/error.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <sys/uio.h>
#include <utility>

namespace tambrel::caf {

// Closes its descriptor when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now, reporting what close() says.
    int close();

private:
    int fd_ = -1;
};

// Whether a failed write may succeed later at the same place: the disk or
// the quota full, the file at its size limit, a device error. Anything else
// (the descriptor gone, EBADF; a read-only file system; a bad argument) does
// not heal by waiting.
bool canHeal(int errnoValue);

class CafFile {
public:
    // Makes the file's data durable: fdatasync(2) unless a test stands in for
    // it, on the same terms (0, or -1 with errno set).
    using DataSync = std::function<int(int fd)>;

    // Creates the file and writes its header (no samples yet). On failure
    // nothing of ours is left at the path.
    static Result<CafFile> create(const std::string& path, const PcmFormat& format, DataSync dataSync = {});

    const std::string& path() const { return path_; }
    bool isOpen() const { return fd_.valid(); }
    // Sample bytes up to the end of the last write that succeeded.
    std::int64_t audioBytes() const { return writtenEnd_; }
    // Where the next sample byte goes.
    std::int64_t position() const { return position_; }
    // Sample bytes the header in the file claims.
    std::int64_t claimedBytes() const { return sizeInHeader_; }
    // Sample bytes the last sync made durable.
    std::int64_t durableBytes() const { return durableEnd_; }

    // Writes sample bytes at position(). On failure the position stays where
    // it was: a retry writes the same bytes at the same place again.
    Status appendAudio(std::span<const iovec> pieces);
    // Moves the position on by byteCount without writing: the next write
    // leaves a hole, which reads as zeros (silence) and takes no disk space.
    void skip(std::int64_t byteCount) { position_ += byteCount; }
    // Moves the position back to `position`, after a write that failed.
    void rewindTo(std::int64_t position) { position_ = position; }
    // Rewrites the whole header, its data size set to the whole frames
    // written so far, so that a header damaged by someone else (the file cut
    // short, overwritten) is whole again. Skipped when nothing changed
    // unless `always`.
    Status updateHeader(bool always = false);
    // Makes everything written so far durable (fdatasync), then rewrites the
    // header to claim it, unless it claims that much already: the header
    // never moves back. A header written only by sync() never claims
    // samples the disk may not hold; updateHeader() claims what is written,
    // durable or not.
    Status sync();
    // Cuts the file to the end of its data chunk, writes the final header,
    // then fsync, then close; the file is closed even on failure.
    Status finish();
    // Closes without syncing, after a last header update.
    void abandon();

private:
    CafFile(std::string path, UniqueFd fd, PcmFormat format, DataSync dataSync)
        : path_(std::move(path)), fd_(std::move(fd)), format_(format), dataSync_(std::move(dataSync))
    {
    }
    // 0, or the errno of the write that failed; `written` counts either way.
    int writeFully(std::span<const iovec> pieces, std::int64_t offset, std::int64_t& written);
    Status writeHeader(std::int64_t audioBytes);
    std::int64_t wholeFrameBytes(std::int64_t bytes) const { return bytes - bytes % format_.bytesPerFrame(); }

    std::string path_;
    UniqueFd fd_;
    PcmFormat format_;
    DataSync dataSync_;
    std::int64_t position_ = 0;     // sample bytes, holes included
    std::int64_t writtenEnd_ = 0;   // end of the last successful write
    std::int64_t sizeInHeader_ = 0; // what the header in the file claims
    std::int64_t durableEnd_ = 0;   // what the last sync made durable
};

} // namespace tambrel::caf
