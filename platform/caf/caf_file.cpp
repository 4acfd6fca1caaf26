#include "platform/caf/caf_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Offsets past 2 GiB go through off_t (pwritev, ftruncate): a 32-bit one
// would wrap a long recording onto its own start. The build asks for 64 bits
// (_FILE_OFFSET_BITS, platform/caf/CMakeLists.txt); this holds it to that.
static_assert(sizeof(off_t) >= 8, "the CAF writer needs a 64-bit off_t for files past 2 GiB");

namespace tambrel::caf {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    close();
}

int UniqueFd::close()
{
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close() reports an error, so
    // it is never retried.
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
}

Result<CafFile> CafFile::create(const std::string& path, const PcmFormat& format, DataSync dataSync)
{
    // O_EXCL with O_CREAT refuses any existing name, a symbolic link
    // included, so the file is always new and always ours.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return posixError(errno, "cannot create " + path);

    CafFile file(path, std::move(fd), format, std::move(dataSync));
    const auto header = encodeHeader(format, 0);
    const std::array<iovec, 1> piece{{{const_cast<std::byte*>(header.data()), header.size()}}};
    std::int64_t written = 0;
    if (const int err = file.writeFully(piece, 0, written); err != 0) {
        // Remove what we made, but only if the name still leads to it.
        struct stat ours {
        }, there{};
        if (::fstat(file.fd_.get(), &ours) == 0 && ::lstat(path.c_str(), &there) == 0 &&
            ours.st_dev == there.st_dev && ours.st_ino == there.st_ino)
            ::unlink(path.c_str());
        return posixError(err, "cannot write the header of " + path);
    }
    return file;
}

int CafFile::writeFully(std::span<const iovec> pieces, std::int64_t offset, std::int64_t& written)
{
    // Caller's pieces are const; progress is tracked in a copy of the current
    // window of at most IOV_MAX entries.
    std::array<iovec, 64> window;
    std::size_t next = 0;
    std::size_t count = 0;
    written = 0;
    while (next < pieces.size() || count > 0) {
        while (count < window.size() && next < pieces.size())
            window[count++] = pieces[next++];
        const ssize_t n = ::pwritev(fd_.get(), window.data(), int(count), offset + written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        written += n;
        std::size_t done = std::size_t(n);
        std::size_t first = 0;
        while (first < count && done >= window[first].iov_len)
            done -= window[first++].iov_len;
        if (first < count) {
            window[first].iov_base = static_cast<std::byte*>(window[first].iov_base) + done;
            window[first].iov_len -= done;
        }
        std::move(window.begin() + long(first), window.begin() + long(count), window.begin());
        count -= first;
    }
    return 0;
}

Status CafFile::appendAudio(std::span<const iovec> pieces)
{
    std::int64_t written = 0;
    const int err = writeFully(pieces, std::int64_t(audioOffset) + position_, written);
    if (err != 0) return posixError(err, "cannot write audio to " + path_);
    position_ += written;
    writtenEnd_ = position_;
    return std::nullopt;
}

Status CafFile::writeHeader(std::int64_t audioBytes)
{
    const auto header = encodeHeader(format_, audioBytes);
    const std::array<iovec, 1> piece{{{const_cast<std::byte*>(header.data()), header.size()}}};
    std::int64_t written = 0;
    if (const int err = writeFully(piece, 0, written); err != 0)
        return posixError(err, "cannot update the header of " + path_);
    sizeInHeader_ = audioBytes;
    return std::nullopt;
}

Status CafFile::updateHeader(bool always)
{
    // A partial frame at the end stays outside the chunk.
    const std::int64_t whole = wholeFrameBytes(writtenEnd_);
    if (whole == sizeInHeader_ && !always) return std::nullopt;
    return writeHeader(whole);
}

Status CafFile::sync()
{
    // The data first, then the size that covers it, and never a smaller one:
    // the header a reader finds after a kill (the page cache's) never moves
    // back while the sync runs, and one written only here never claims bytes
    // that were not durable when it was written, whenever the kernel writes
    // it back. It reaches the disk itself with the next sync.
    const std::int64_t whole = wholeFrameBytes(writtenEnd_);
    if ((dataSync_ ? dataSync_(fd_.get()) : ::fdatasync(fd_.get())) != 0)
        return posixError(errno, "cannot sync " + path_);
    durableEnd_ = whole;
    if (durableEnd_ <= sizeInHeader_) return std::nullopt;
    return writeHeader(durableEnd_);
}

Status CafFile::finish()
{
    // The file ends where the data chunk does: bytes of a write that failed
    // part way stay out of it, and a file cut short by someone else gets
    // its full length back.
    Status result;
    // In 64 bits throughout: a size_t is 32 bits wide on a 32-bit target.
    if (::ftruncate(fd_.get(), off_t(std::int64_t(audioOffset) + wholeFrameBytes(writtenEnd_))) != 0)
        result = posixError(errno, "cannot set the length of " + path_);
    if (Status failed = updateHeader(true); failed && !result) result = failed;
    if (::fsync(fd_.get()) != 0 && !result) result = posixError(errno, "cannot sync " + path_);
    if (const int err = fd_.close(); err != 0 && !result) result = posixError(err, "cannot close " + path_);
    return result;
}

void CafFile::abandon()
{
    (void)updateHeader(true);
    fd_.close();
}

bool canHeal(int errnoValue)
{
    return errnoValue == ENOSPC || errnoValue == EDQUOT || errnoValue == EFBIG || errnoValue == EIO;
}

} // namespace tambrel::caf
