#include "app/console.h"

#include <cstdint>
#include <string>

namespace tambrel {

FileHandle stderrStream;

namespace {

bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1Fu; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0Fu; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07u; }
        else return false;
        if (i + extra >= text.size()) return false;  // truncated sequence
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<std::uint8_t>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

void writeLine(const FileHandle& handle, std::string_view text)
{
    std::string line;
    if (!encodeConsoleLine(text, line)) return;
    handle.writeData(std::as_bytes(std::span(line.data(), line.size())));
}

} // namespace

bool encodeConsoleLine(std::string_view text, std::string& line)
{
    if (!isValidUtf8(text)) return false;
    line.reserve(text.size() + 1);
    line.assign(text);
    line.push_back('\n');
    return true;
}

void efprint(std::string_view text) { writeLine(stderrStream, text); }

void oprint(std::string_view text) { writeLine(FileHandle::fileHandleWithStandardOutput(), text); }

} // namespace tambrel
