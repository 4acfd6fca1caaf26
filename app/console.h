// Console lines: every line the process writes goes through these two.
//
// A line is the text plus one line feed, checked to be UTF-8 and handed to
// the stream in a single write, so lines from different threads never
// interleave. Nothing is added, stripped or escaped.
#pragma once

#include "platform/file_handle.h"

#include <string_view>

namespace tambrel {

// The standard-error handle, taken first thing at start-up and only read
// afterwards (so it needs no lock).
extern FileHandle stderrStream;

// To standard error, through stderrStream.
void efprint(std::string_view text);
// To standard output, through a fresh handle each time.
void oprint(std::string_view text);

// The bytes of a console line, or nothing when the text is not valid UTF-8
// (a line that cannot be encoded faithfully is not written at all).
bool encodeConsoleLine(std::string_view text, std::string& line);

} // namespace tambrel
