// The output file on disk, written by the writer thread only: created once
// (never through a symbolic link, never over something that appeared there),
// samples appended after the header, the data size in the header kept equal
// to the whole frames written so far.
#pragma once

#include "platform/caf/caf_format.h"
#include "platform/error.h"

#include <cstdint>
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

class CafFile {
public:
    // Creates the file and writes its header (no samples yet). On failure
    // nothing of ours is left at the path.
    static Result<CafFile> create(const std::string& path, const PcmFormat& format);

    const std::string& path() const { return path_; }
    bool isOpen() const { return fd_.valid(); }
    std::int64_t audioBytes() const { return audioBytes_; }

    // Appends sample bytes; on failure whatever part was written still counts.
    Status appendAudio(std::span<const iovec> pieces);
    // Appends byteCount bytes of zeros taken repeatedly from `zeros`.
    Status appendSilence(std::int64_t byteCount, std::span<const std::byte> zeros);
    // Sets the header's data size to the whole frames appended so far.
    Status updateDataSize();
    // Final size, then fsync, then close; the file is closed even on failure.
    Status finish();
    // Closes without syncing, after a last size update.
    void abandon();

private:
    CafFile(std::string path, UniqueFd fd, PcmFormat format)
        : path_(std::move(path)), fd_(std::move(fd)), format_(format)
    {
    }
    // 0, or the errno of the write that failed; `written` counts either way.
    int writeFully(std::span<const iovec> pieces, std::int64_t offset, std::int64_t& written);

    std::string path_;
    UniqueFd fd_;
    PcmFormat format_;
    std::int64_t audioBytes_ = 0;
    std::int64_t sizeInHeader_ = 0;
};

} // namespace tambrel::caf
