// Where the file is to go: what tambrel creates, replaces, refuses and leaves alone.
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/gtest_support.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, with no error raised. The checks below
// still catch a lost file, because they compare against non-empty text such as "keep".
std::string contentOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const fs::path& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the text has been handed to
    // the file before the recorder starts. An existing file is truncated; a missing parent folder
    // is not created.
    std::ofstream(path, std::ios::binary) << text;
}

struct PathCase {
    const char* name;
    // Prepares the folder; gives the --out argument.
    std::function<std::string(const fs::path& dir)> prepare;
    // When this is true, recordedFile must be set, since the test calls it without a null check.
    // When it is false, recordedFile is never called and may be null. check may be null in both
    // cases.
    bool records; // true: READY, SIGTERM, status 0; false: one ERROR line, status 2
    // Where the finished file must be (records) and what must be as it was.
    std::function<fs::path(const fs::path& dir)> recordedFile;
    std::function<void(const fs::path& dir)> check;
    bool relative = false; // run in the folder, so --out is relative to it
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in messages, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* out)
{
    *out << c.name;
}

// Designated initializers must follow the order of the fields in PathCase. Cases that leave out
// relative get false.
const PathCase pathCases[] = {
    {.name = "existingFolder",
     .prepare =
         [](const fs::path& dir) {
             fs::create_directory(dir / "out.caf");
             write(dir / "out.caf" / "keep.txt", "keep");
             return (dir / "out.caf").string();
         },
     .records = false,
     .recordedFile = nullptr,
     .check =
         [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_directory(dir / "out.caf"));
             EXPECT_EQ(contentOf(dir / "out.caf" / "keep.txt"), "keep");
             // Exactly one entry means that keep.txt is still alone: a partial or temporary file
             // left in the folder would make the count 2.
             EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out.caf"), fs::directory_iterator()), 1);
         }},
    {.name = "belowRegularFile",
     .prepare =
         [](const fs::path& dir) {
             write(dir / "plain", "plain");
             return (dir / "plain" / "out.caf").string();
         },
     .records = false,
     .recordedFile = nullptr,
     .check =
         [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_regular_file(dir / "plain"));
             EXPECT_EQ(contentOf(dir / "plain"), "plain");
         }},
    {.name = "missingFolderTree",
     .prepare = [](const fs::path& dir) { return (dir / "a" / "b" / "c" / "out.caf").string(); },
     .records = true,
     .recordedFile = [](const fs::path& dir) { return dir / "a" / "b" / "c" / "out.caf"; },
     .check = nullptr},
    {.name = "oldFile",
     .prepare =
         [](const fs::path& dir) {
             // The old file is long, so a shorter recording written over it without truncation
             // would leave a tail of x bytes.
             write(dir / "out.caf", std::string(100000, 'x'));
             return (dir / "out.caf").string();
         },
     .records = true,
     .recordedFile = [](const fs::path& dir) { return dir / "out.caf"; },
     .check = nullptr},
    {.name = "symbolicLink",
     .prepare =
         [](const fs::path& dir) {
             write(dir / "target.txt", "target");
             // The link leads to an existing file, so a recorder that opened the path for writing
             // in the ordinary way would follow it and overwrite target.txt.
             fs::create_symlink(dir / "target.txt", dir / "out.caf");
             return (dir / "out.caf").string();
         },
     .records = true,
     .recordedFile = [](const fs::path& dir) { return dir / "out.caf"; },
     .check =
         [](const fs::path& dir) {
             EXPECT_FALSE(fs::is_symlink(dir / "out.caf"));
             EXPECT_EQ(contentOf(dir / "target.txt"), "target");
         }},
    {.name = "relativePath",
     .prepare = [](const fs::path&) { return std::string("sub/out.caf"); },
     .records = true,
     .recordedFile = [](const fs::path& dir) { return dir / "sub" / "out.caf"; },
     .check = nullptr,
     .relative = true},
};

// One server per kind for the whole suite: these runs only need one to answer.
class OutputPathTest : public EndToEndTest,
                       public ::testing::WithParamInterface<std::tuple<ServerKind, PathCase>> {};

TEST_P(OutputPathTest, OutputLocationIsHandledSafely)
{
    const auto& [kind, c] = GetParam();
    if (!useSuiteServer(kind)) return;
    const fs::path dir = this->dir().path();
    // This has to run before the spawn, because the recorder must find the folder, old file or
    // link already in place.
    const std::string out = c.prepare(dir);

    // With the test folder passed here, "sub/out.caf" resolves to dir/sub/out.caf, which is where
    // recordedFile looks. The absolute cases don't depend on the working folder.
    if (!spawnRecorder(out, c.relative ? dir.string() : std::string())) return;
    auto& process = recorder();
    if (c.records) {
        if (!waitForReady()) return;
        EXPECT_FALSE(process.signal(SIGTERM));
        auto exit = process.waitForExit(exitTimeout);
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->exitedWith(0)) << exit->describe() << "; " << process.stderrText();
        EXPECT_EQ(process.stderrText(), "");
        const fs::path file = c.recordedFile(dir);
        // is_regular_file follows symbolic links, so a link left in place would pass here. The
        // symbolicLink case therefore tests is_symlink in its own check.
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        const Samples samples = expectReadableCaf(file.string());
        EXPECT_GT(samples.size(), 0u);
    } else {
        auto exit = process.waitForExit(exitTimeout);
        ASSERT_TRUE(exit) << "still running";
        EXPECT_TRUE(exit->exitedWith(2)) << exit->describe();
        auto lines = process.stderrLines();
        // This must be an ASSERT, since lines[0] is read next and would be out of range if nothing
        // had been printed.
        ASSERT_EQ(lines.size(), 1u) << process.stderrText();
        // rfind with position 0 can match only at the start, so a result of 0 means that the line
        // begins with the prefix.
        EXPECT_EQ(lines[0].text.rfind("ERROR: ", 0), 0u) << lines[0].text;
        EXPECT_EQ(process.stdoutText(), "");
        std::cout << "[  measure ] line: " << lines[0].text << "\n";
    }
    // The process has exited by now, so check sees the final state of the folder. A failed ASSERT
    // above returns first and skips it.
    if (c.check) c.check(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputPathTest,
                         ::testing::Combine(::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                                            ::testing::ValuesIn(pathCases)),
                         [](const auto& param) {
                             // Two server kinds times six cases give 12 tests, each named by kind
                             // and case, with an ending such as "_oldFile". GoogleTest needs these
                             // names to be unique, so a new case needs a name of its own, made of
                             // letters, digits or underscores.
                             return nameOf(std::get<0>(param.param)) + "_" + std::get<1>(param.param).name;
                         });

} // namespace
} // namespace tambrel::testing
