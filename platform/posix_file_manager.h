// The file-manager operations of the start sequence on a POSIX file system.
#pragma once

#include "platform/media_services.h"

namespace tambrel {

class PosixFileManager final : public FileManager {
public:
    Status createDirectory(const URL& url, bool withIntermediateDirectories) override;
    bool fileExistsAtPath(const std::string& path) const override;
    Status removeItem(const URL& url) override;
    Status checkReplaceable(const URL& url) const override;
};

} // namespace tambrel
