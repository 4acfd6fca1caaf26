// Console lines: every line the process writes goes through these two.
//
// A line is the text plus one line feed, handed to the stream in a single
// write, so lines from different threads never
// interleave. Nothing is added, stripped or escaped.
#pragma once

#include "platform/file_handle.h"

#include <string>
#include <string_view>

namespace tambrel {

// The standard-error handle, taken first thing at start-up and only read
// afterwards (so it needs no lock).
extern FileHandle stderrStream;

// To standard error, through stderrStream.
void efprint(std::string_view text);
// To standard output, through a fresh handle each time.
void oprint(std::string_view text);

// The bytes of a console line: the text's bytes unchanged, UTF-8 or not, and
// one line feed.
std::string consoleLine(std::string_view text);

} // namespace tambrel
