// The command-line rule and the exact bytes of console lines.
#include "app/args.h"
#include "app/console.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tambrel::testing {
namespace {

// One command line and the path expected from it; no path means that parseArgs must return
// nothing.
struct ArgsCase {
    const char* name;
    std::vector<const char*> argv; // after the program's name
    std::optional<std::string> path;
    // GoogleTest finds this by argument type and prints the case's name in place of the object's
    // raw bytes.
    friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
};

class ParseArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgs, FindsTheFirstOutWithAFollowingArgument)
{
    std::vector<const char*> argv{"tambrel"};
    // The program's name stays at index 0, as in main, so the case's own arguments begin at index
    // 1.
    argv.insert(argv.end(), GetParam().argv.begin(), GetParam().argv.end());
    const auto result = parseArgs(static_cast<int>(argv.size()), argv.data());
    // Returning here keeps the cases without a path away from the dereference below.
    if (!GetParam().path) {
        EXPECT_FALSE(result.has_value());
        return;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, URL::fileURLWithPath(*GetParam().path));
}

// The option must match exactly and have an argument after it: in "-v x --out" nothing follows, so
// there is no result. Whatever follows is the path, even if it looks like an option, so "--out
// --out" yields the path "--out".
INSTANTIATE_TEST_SUITE_P(
    Rule, ParseArgs,
    ::testing::Values(ArgsCase{"none", {}, std::nullopt}, ArgsCase{"out_alone", {"--out"}, std::nullopt},
                      ArgsCase{"out_last", {"-v", "x", "--out"}, std::nullopt},
                      ArgsCase{"joined_form", {"--out=/tmp/a.caf"}, std::nullopt},
                      ArgsCase{"other_case", {"--OUT", "/tmp/a.caf"}, std::nullopt},
                      ArgsCase{"plain", {"--out", "/tmp/a.caf"}, "/tmp/a.caf"},
                      ArgsCase{"skips_before", {"-u", "--out", "/tmp/p.caf"}, "/tmp/p.caf"},
                      ArgsCase{"first_wins", {"--out", "/tmp/p.caf", "--out", "/tmp/q.caf"}, "/tmp/p.caf"},
                      ArgsCase{"out_as_path", {"--out", "--out"}, "--out"},
                      ArgsCase{"dash_path", {"--out", "-x.caf"}, "-x.caf"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(OutputLocation, IsAbsoluteAndKeepsTheTextAsAPath)
{
    // Expected paths are built from the real working directory, so the test passes wherever it is
    // started.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(URL::fileURLWithPath("rec/a.caf").pathString(), std::string(cwd) + "/rec/a.caf");
    // The tilde is an ordinary character here; expanding it is left to a shell.
    EXPECT_EQ(URL::fileURLWithPath("~/a.caf").pathString(), std::string(cwd) + "/~/a.caf");
    // ".." is the kernel's to resolve (after a symbolic link it is the
    // target's parent), so it stays as written.
    EXPECT_EQ(URL::fileURLWithPath("/x/./y/../a.caf").pathString(), "/x/./y/../a.caf");
    EXPECT_EQ(URL::fileURLWithPath("link/../a.caf").pathString(), std::string(cwd) + "/link/../a.caf");
    EXPECT_FALSE(URL::fileURLWithPath("rec/a.caf").unusableReason());
    EXPECT_EQ(URL::fileURLWithPath("/x/y/a.caf").deletingLastPathComponent().pathString(), "/x/y");
    // The parent of a file directly below the root is "/" and not an empty string.
    EXPECT_EQ(URL::fileURLWithPath("/a.caf").deletingLastPathComponent().pathString(), "/");
}

// The process enters a folder and removes it, which leaves getcwd with no path to report. Both
// locations are made in that state, because a relative one needs the working directory at the
// moment it is made.
TEST(OutputLocation, ARelativePathInARemovedWorkingDirectoryIsUnusable)
{
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string folder = dir.file("gone");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    const URL relative = URL::fileURLWithPath("rec.caf");
    const URL absolute = URL::fileURLWithPath("/tmp/a.caf");
    // Going back before the checks matters: the working directory belongs to the whole process,
    // and a failed ASSERT below would otherwise leave later tests in the removed folder.
    ASSERT_EQ(::chdir(saved), 0);

    // Not silently put below "/": the location says why it cannot be used.
    ASSERT_TRUE(relative.unusableReason());
    EXPECT_NE(relative.unusableReason()->description.find("rec.caf"), std::string::npos);
    EXPECT_NE(relative.unusableReason()->description.find("working directory"), std::string::npos);
    EXPECT_FALSE(relative.path().is_absolute());
    // An absolute path does not depend on the working directory, so the same conditions leave it
    // usable.
    EXPECT_FALSE(absolute.unusableReason());
    EXPECT_EQ(absolute.pathString(), "/tmp/a.caf");
}

// Captures what efprint writes, through a pipe standing in for standard error.
std::string efprintBytes(std::string_view text)
{
    // One thread writes and then reads, so the text has to fit in the pipe's buffer; a longer one
    // would block in efprint with nobody reading.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The stream is a global, put back right after the call so that later messages reach the real
    // standard error.
    const FileHandle saved = stderrStream;
    stderrStream = FileHandle(fds[1]);
    efprint(text);
    stderrStream = saved;
    ::close(fds[1]);
    std::string bytes;
    char chunk[256];
    // The loop ends when read returns 0, which needs the write end closed first, as above.
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, static_cast<size_t>(n));
    ::close(fds[0]);
    return bytes;
}

// The text handed to efprint and the exact bytes that must come out.
struct LineCase {
    const char* name;
    std::string text;
    std::string bytes;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class ConsoleLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConsoleLine, IsTheTextAndOneLineFeed)
{
    EXPECT_EQ(efprintBytes(GetParam().text), GetParam().bytes);
}

// One line feed is added whatever the text holds: "broken\n" leaves with two, and an empty text
// becomes a single "\n". Bytes that are not valid UTF-8 pass through without replacement.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ConsoleLine,
    ::testing::Values(
        LineCase{"usage", "usage: Tambrel --out <path.caf>", "usage: Tambrel --out <path.caf>\n"},
        LineCase{"own_line_feed_kept", "ERROR: broken\n", "ERROR: broken\n\n"},
        LineCase{"utf8_kept", "ERROR: caf\xC3\xA9 \xE2\x80\x94 ok", "ERROR: caf\xC3\xA9 \xE2\x80\x94 ok\n"},
        LineCase{"empty", "", "\n"},
        // Paths are bytes: a line naming one goes out whether or not it is UTF-8.
        LineCase{"invalid_utf8_kept", "ERROR: /tmp/f\xFF\xFE/a.caf", "ERROR: /tmp/f\xFF\xFE/a.caf\n"},
        LineCase{"truncated_sequence_kept", "ERROR: \xE2\x80", "ERROR: \xE2\x80\n"},
        LineCase{"surrogate_kept", "ERROR: \xED\xA0\x80", "ERROR: \xED\xA0\x80\n"}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tambrel::testing
