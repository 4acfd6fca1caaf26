#include "app/console.h"

#include <string>

namespace tambrel {

FileHandle stderrStream;

namespace {

void writeLine(const FileHandle& handle, std::string_view text)
{
    const std::string line = consoleLine(text);
    handle.writeData(std::as_bytes(std::span(line.data(), line.size())));
}

} // namespace

std::string consoleLine(std::string_view text)
{
    // The bytes as they are: a path on Linux is bytes, and the line that
    // names it must reach the host whether or not they are UTF-8.
    std::string line;
    line.reserve(text.size() + 1);
    line.assign(text);
    line.push_back('\n');
    return line;
}

void efprint(std::string_view text)
{
    writeLine(stderrStream, text);
}

void oprint(std::string_view text)
{
    writeLine(FileHandle::fileHandleWithStandardOutput(), text);
}

} // namespace tambrel
