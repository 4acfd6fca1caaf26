// scripts/test as a developer and CI meet it: a copy of it drives a throwaway
// project (no compiler, a build and tests that pass or fail as a case says)
// with install-deps and the check scripts replaced by stubs, so it needs no
// network, no root and none of the real build.
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What goes wrong in the throwaway project.
struct Faults {
    bool build = false;           // the one build target fails
    bool unitTest = false;        // unit_fails, outside the server labels
    bool serverTest = false;      // e2e_fails, under the e2e label
    bool flakyServerTest = false; // e2e_fails_once: fails in its first run only
    // A failing check stub still notes its run in stages before it exits 1, so the stage stays in
    // the expected ran list.
    bool formatCheck = false;
    bool scriptCheck = false;
    bool package = false;
};

// One run of the script: its arguments, the faults planted in the project, and what the run must
// leave behind. The cases use designated initialisers, which must follow the order of these
// fields; the last four fields have defaults and may be left out.
struct ScriptCase {
    const char* name;
    // Passed on unchanged after the script's path, including a "--" and what follows it.
    std::vector<std::string> args;
    Faults faults;
    // The exact exit status: 0 for a pass, 1 when a stage fails, and 64 in the cases whose
    // arguments are turned down before any stage runs.
    int status;
    // The stages named in the closing line, "" when nothing failed.
    std::string failedStages;
    // Every check, test and package stage that ran, in any order.
    std::vector<std::string> ran;
    // Text the output must hold.
    std::vector<std::string> shows = {};
    // Runs pinned to one core, with TAMBREL_JOBS unset.
    bool pinned = false;
    // Repetition logs left under the build folders.
    int repeatLogs = 0;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
    // failure would show the struct as raw bytes.
    friend void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }
};

// Notes in <root>/stages that a stage ran, then ends with the given status;
// "once" fails the first run only.
const char* recordScript = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$1" >> "$dir/stages"
case "$2" in
  once) if [ -e "$dir/$1.failed" ]; then exit 0; fi; : > "$dir/$1.failed"; exit 1 ;;
esac
exit "$2"
)";

// Replaces the file's content if it exists. A path that cannot be written raises no error here for
// plain text, but setting permissions on a missing file throws.
void writeFile(const fs::path& path, const std::string& text, bool executable = false)
{
    // The temporary stream is flushed and closed at the end of this statement, so the text is
    // complete before the permissions change or anyone runs the file.
    std::ofstream(path) << text;
    // Adds the owner's bits to those already there. The scripts are started directly through their
    // "#!" line, which needs the execute bit.
    if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Returns CMake text for one test that runs the record script. ${CMAKE_SOURCE_DIR} is left for
// CMake to expand, so the script is found from whichever build folder runs the test. For example,
// name e2e_fails with status 1 and label e2e runs "record e2e_fails 1" and is selected by "-L
// e2e".
std::string addTest(const std::string& name, const std::string& status, const std::string& label)
{
    return "add_test(NAME " + name + " COMMAND ${CMAKE_SOURCE_DIR}/record " + name + " " + status + ")\n" +
           "set_tests_properties(" + name + " PROPERTIES LABELS " + label + ")\n";
}

// Lays out the whole project under root: the copied script, the stubs beside it, the record script
// they call, and a CMakeLists.txt that holds a failing target or test for each such fault that is
// set.
void writeProject(const fs::path& root, const Faults& faults)
{
    // Creates root as well, and must come first because copy_file and the streams do not make
    // missing folders.
    fs::create_directories(root / "scripts");
    // The copy takes the source file's permissions with it, which matters because the test
    // executes it directly.
    fs::copy_file(TAMBREL_TEST_SCRIPT, root / "scripts" / "test");
    writeFile(root / "record", recordScript, true);
    // Writes a stub that hands over to record with its own name and a status of 0 or 1. Because of
    // exec, record's status becomes the stub's. The path goes through scripts/.., so record's
    // dirname leads back to root and the note lands in the same stages file as those of the tests.
    auto stub = [&](const std::string& name, bool fails) {
        writeFile(root / "scripts" / name,
                  "#!/bin/sh\nexec \"$(dirname \"$0\")/../record\" " + name + (fails ? " 1\n" : " 0\n"),
                  true);
    };
    // Does not call record, so a run of install-deps leaves no line in stages and appears in no
    // case's ran list.
    writeFile(root / "scripts" / "install-deps", "#!/bin/sh\nexit 0\n", true);
    stub("check-format", faults.formatCheck);
    stub("check-scripts", faults.scriptCheck);
    stub("check-package", faults.package);

    // LANGUAGES NONE keeps CMake from looking for a compiler. Reading the two TAMBREL_ variables
    // into "given" counts as using them, so CMake does not warn about unused variables when they
    // are set on its command line.
    std::string lists = "cmake_minimum_required(VERSION 3.25)\n"
                        "project(throwaway LANGUAGES NONE)\n"
                        "set(given \"${TAMBREL_WERROR}${TAMBREL_SANITIZE}\")\n"
                        "enable_testing()\n";
    // An ALL target is part of the default build, and a custom target counts as out of date each
    // time. "cmake -E false" therefore fails every build of the project, and "cmake -E true"
    // passes it, with nothing to compile.
    lists += std::string("add_custom_target(binaries ALL COMMAND ${CMAKE_COMMAND} -E ") +
             (faults.build ? "false" : "true") + ")\n";
    // Both labels have a passing test in every project, so a filter on either label finds at least
    // one test.
    lists += addTest("unit_passes", "0", "unit") + addTest("e2e_passes", "0", "e2e");
    if (faults.unitTest) lists += addTest("unit_fails", "1", "unit");
    if (faults.serverTest) lists += addTest("e2e_fails", "1", "e2e");
    // The first run creates e2e_fails_once.failed next to record and exits 1; later runs find that
    // file and exit 0. Three repetitions thus give one failure, the 1/3 that the repeat case
    // expects.
    if (faults.flakyServerTest) lists += addTest("e2e_fails_once", "once", "e2e");
    writeFile(root / "CMakeLists.txt", lists);
}

// Returns the file's lines sorted, since tests may run in parallel and finish in any order. A file
// that does not exist gives an empty list, which is what a case with an empty ran list expects
// when no stage wrote a note.
std::vector<std::string> linesOf(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Counts the entries named run-* that sit directly in a folder named repeat-*, at any depth below
// root. The build folder's name does not matter: build-asan/Testing/repeat-x/run-1 counts, while
// build-asan/run-1 does not.
int repeatLogsUnder(const fs::path& root)
{
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto parent = entry.path().parent_path().filename().string();
        if (parent.starts_with("repeat-") && entry.path().filename().string().starts_with("run-")) ++count;
    }
    return count;
}

// The first core this process may run on, for taskset.
std::string firstAllowedCore()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the mask cannot be read, core 0 is the guess.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
    // Takes the lowest core in the mask. A process limited to cores 2 and 3 gets "2"; a fixed "0"
    // could name a core outside the set it was given.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
    return "0";
}

// Holds no state: each case builds its own project in its own temporary folder, so cases do not
// share stages files, markers or build folders.
class TestCommand : public ::testing::TestWithParam<ScriptCase> {};

// Builds the project, runs the script once, then compares status, closing line, stages, output and
// leftover logs. The ASSERT checks stop where the next lines would have nothing to work on; the
// EXPECT checks let one run report every mismatch.
TEST_P(TestCommand, ExitsWithTheTruthAfterRunningEveryStage)
{
    const ScriptCase& c = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path root = dir / "project";
    writeProject(root, c.faults);

    SpawnOptions options;
    // taskset must stand before the script's path. It sets the affinity and then executes the
    // script, and the script's children inherit the one-core limit.
    if (c.pinned) options.argv = {"taskset", "-c", firstAllowedCore()};
    options.argv.push_back((root / "scripts" / "test").string());
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    // These could reach the test from the shell or from a make that runs it, and would change the
    // job count or the generator behind the case's back.
    options.unsetEnvironment = {"TAMBREL_JOBS", "MAKEFLAGS", "CMAKE_GENERATOR"};
    // The folder above the project, so the script cannot rely on being started from the project's
    // root.
    options.workingDirectory = dir.path().string();
    // A run that takes longer than this comes back as an error, and the ASSERT below ends the case
    // with its description.
    auto run = runCommand(options, 60s);
    ASSERT_TRUE(run) << run.error().description;
    const std::string output = run->out + run->err;

    EXPECT_TRUE(run->exit.exitedWith(c.status)) << run->exit.describe() << "\n" << output;
    // With no failed stage expected, the closing line must be missing from both streams. Otherwise
    // it must be on stderr with the stages in the given order. The newline in the search text
    // closes the list, so an expected "plain" does not match "plain-repeats" or "plain address".
    if (c.failedStages.empty())
        EXPECT_EQ(output.find("scripts/test: failures in:"), std::string::npos) << output;
    else
        EXPECT_NE(run->err.find("scripts/test: failures in: " + c.failedStages + "\n"), std::string::npos)
            << output;
    // A sorted copy, as the parameter is const. Duplicates stay in, so the comparison also counts
    // runs: the --all case needs three modes of three tests, two checks and one package, 12 lines
    // in total.
    std::vector<std::string> ran = c.ran;
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(linesOf(root / "stages"), ran) << output;
    // The text may be on either stream, but must not depend on a join of the two, since stdout is
    // placed whole before stderr.
    for (const auto& text : c.shows)
        EXPECT_NE(output.find(text), std::string::npos) << "no \"" << text << "\" in:\n" << output;
    EXPECT_EQ(repeatLogsUnder(root), c.repeatLogs);
}

const std::vector<std::string> checks = {"check-format", "check-scripts"};
// Joins two lists for the case table and keeps duplicates. The first is taken by value, so the
// shared constants stay as they are.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The tests present in every project; a mode that runs without a filter adds both once.
const std::vector<std::string> passingTests = {"unit_passes", "e2e_passes"};
const std::vector<std::string> package = {"check-package"};

// The cases cover the default run, one mode alone, all modes, a run limited to one core, the
// repeat mode and arguments that are turned down. In the repeat case with 3 repetitions, three e2e
// tests make 9 runs; e2e_fails fails 3 times and e2e_fails_once once, hence 4 failures in 2 of 3
// tests. The closing lambda makes each case's name part of the test's name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, TestCommand,
    ::testing::Values(
        ScriptCase{.name = "everything_passes",
                   .args = {},
                   .faults = {},
                   .status = 0,
                   .failedStages = "",
                   .ran = checks + passingTests + package},
        // A failed build must not go on to test what an earlier build left.
        ScriptCase{.name = "build_fails",
                   .args = {},
                   .faults = {.build = true},
                   .status = 1,
                   .failedStages = "plain",
                   .ran = checks + package,
                   .shows = {"the plain build failed; no plain test was run"}},
        ScriptCase{.name = "unit_test_fails",
                   .args = {},
                   .faults = {.unitTest = true},
                   .status = 1,
                   .failedStages = "plain",
                   .ran = checks + passingTests + std::vector<std::string>{"unit_fails"} + package,
                   .shows = {"-- unit_fails"}},
        ScriptCase{.name = "server_test_fails",
                   .args = {},
                   .faults = {.serverTest = true},
                   .status = 1,
                   .failedStages = "plain",
                   .ran = checks + passingTests + std::vector<std::string>{"e2e_fails"} + package,
                   .shows = {"-- e2e_fails"}},
        ScriptCase{.name = "test_fails_with_ctest_args",
                   .args = {"--", "-L", "unit"},
                   .faults = {.unitTest = true},
                   .status = 1,
                   .failedStages = "plain",
                   .ran = {"unit_passes", "unit_fails"},
                   .shows = {"-- unit_fails"}},
        ScriptCase{.name = "build_fails_with_ctest_args",
                   .args = {"--", "-L", "unit"},
                   .faults = {.build = true},
                   .status = 1,
                   .failedStages = "plain",
                   .ran = {}},
        ScriptCase{.name = "no_test_matches_the_ctest_args",
                   .args = {"--", "-R", "no_test_by_this_name"},
                   .faults = {},
                   .status = 1,
                   .failedStages = "plain",
                   .ran = {}},
        ScriptCase{.name = "format_check_fails",
                   .args = {},
                   .faults = {.formatCheck = true},
                   .status = 1,
                   .failedStages = "format",
                   .ran = checks + passingTests + package},
        ScriptCase{.name = "script_check_fails",
                   .args = {},
                   .faults = {.scriptCheck = true},
                   .status = 1,
                   .failedStages = "scripts",
                   .ran = checks + passingTests + package},
        ScriptCase{.name = "package_fails",
                   .args = {},
                   .faults = {.package = true},
                   .status = 1,
                   .failedStages = "package",
                   .ran = checks + passingTests + package},
        ScriptCase{.name = "package_alone_fails",
                   .args = {"--package"},
                   .faults = {.package = true},
                   .status = 1,
                   .failedStages = "package",
                   .ran = package},
        ScriptCase{.name = "sanitizer_build_fails",
                   .args = {"--sanitize", "thread"},
                   .faults = {.build = true},
                   .status = 1,
                   .failedStages = "thread",
                   .ran = checks},
        ScriptCase{.name = "sanitizer_test_fails_with_ctest_args",
                   .args = {"--sanitize", "address", "--", "-L", "e2e"},
                   .faults = {.serverTest = true},
                   .status = 1,
                   .failedStages = "address",
                   .ran = {"e2e_passes", "e2e_fails"}},
        ScriptCase{.name = "every_mode_and_the_package_fail_and_all_run",
                   .args = {"--all"},
                   .faults = {.unitTest = true, .formatCheck = true, .package = true},
                   .status = 1,
                   .failedStages = "format plain address thread package",
                   .ran = checks + passingTests + passingTests + passingTests +
                          std::vector<std::string>{"unit_fails", "unit_fails", "unit_fails"} + package},
        ScriptCase{.name = "pinned_to_one_core_builds_with_one_job",
                   .args = {"--", "-L", "unit"},
                   .faults = {},
                   .status = 0,
                   .failedStages = "",
                   .ran = {"unit_passes"},
                   .shows = {"-j 1, 1 of "},
                   .pinned = true},
        // The repeat mode: server-backed tests only, each repetition counted.
        ScriptCase{.name = "repeat_counts_each_tests_failures",
                   .args = {"--repeat", "3"},
                   .faults = {.serverTest = true, .flakyServerTest = true},
                   .status = 1,
                   .failedStages = "plain-repeats",
                   .ran = {"e2e_passes", "e2e_passes", "e2e_passes", "e2e_fails", "e2e_fails", "e2e_fails",
                           "e2e_fails_once", "e2e_fails_once", "e2e_fails_once"},
                   .shows = {"    3/3        0  e2e_fails\n    1/3        0  e2e_fails_once\n    0/3        "
                             "0  e2e_passes\n",
                             "total: 4 failures in 9 test runs; 2 of 3 tests failed at least once\n"},
                   .pinned = false,
                   .repeatLogs = 3},
        ScriptCase{
            .name = "repeat_passes_when_every_repetition_passes",
            .args = {"--repeat", "2"},
            .faults = {},
            .status = 0,
            .failedStages = "",
            .ran = {"e2e_passes", "e2e_passes"},
            .shows = {"    0/2        0  e2e_passes\n", "total: 0 failures in 2 test runs; 0 of 1 tests"},
            .pinned = false,
            .repeatLogs = 2},
        ScriptCase{.name = "repeat_with_a_sanitizer_and_a_filter",
                   .args = {"--repeat", "2", "--sanitize", "address", "--", "-R", "once"},
                   .faults = {.flakyServerTest = true},
                   .status = 1,
                   .failedStages = "address-repeats",
                   .ran = {"e2e_fails_once", "e2e_fails_once"},
                   .shows = {"    1/2        0  e2e_fails_once\n", "build-asan/Testing/repeat-"},
                   .pinned = false,
                   .repeatLogs = 2},
        ScriptCase{.name = "repeat_after_a_failed_build_runs_nothing",
                   .args = {"--repeat", "2"},
                   .faults = {.build = true, .serverTest = true},
                   .status = 1,
                   .failedStages = "plain",
                   .ran = {}},
        ScriptCase{.name = "repeat_needs_a_count",
                   .args = {"--repeat", "0"},
                   .faults = {},
                   .status = 64,
                   .failedStages = "",
                   .ran = {}},
        ScriptCase{.name = "repeat_runs_one_build",
                   .args = {"--all", "--repeat", "2"},
                   .faults = {},
                   .status = 64,
                   .failedStages = "",
                   .ran = {}},
        ScriptCase{.name = "unknown_sanitizer",
                   .args = {"--sanitize", "memory"},
                   .faults = {},
                   .status = 64,
                   .failedStages = "",
                   .ran = {}}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tambrel::testing
