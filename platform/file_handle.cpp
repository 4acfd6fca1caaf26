#include "platform/file_handle.h"

#include <unistd.h>

namespace tambrel {

bool FileHandle::writeData(std::span<const std::byte> bytes) const
{
    if (fd_ < 0) return false;
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    return n == static_cast<ssize_t>(bytes.size());
}

} // namespace tambrel
