/*
 * Gathers names, paths, reader pointers and time points while a test runs, and touches the disk
 * only in the destructor. There the environment and the test's result decide whether anything is
 * written. Everything then goes into one folder named after the test, the UTC time and the
 * process.
 */
#include "tests/support/kept_evidence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <system_error>
#include <unistd.h>

namespace tambrel::testing {
namespace {

std::int64_t steadyNanoseconds(Clock::time_point at)
{
    // Counted from the clock's own epoch, not wall time, so arrivals and moments can be compared
    // with each other but not with dates.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// suite.test/param-time-pid, with the slashes of parameterised names made safe.
std::string folderName()
{
    // Null when no test is running, hence the fallback name.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "unknown";
    for (char& c : name)
        if (c == '/') c = '_';
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    return name + "-" + stamp + "-" + std::to_string(::getpid());
}

} // namespace

void KeptEvidence::file(std::string name, std::filesystem::path path)
{
    files_.emplace_back(std::move(name), std::move(path));
}

void KeptEvidence::reader(std::string name, const RawRecorder& reader)
{
    readers_.push_back({std::move(name), &reader});
}

void KeptEvidence::moment(std::string name, Clock::time_point at)
{
    moments_.emplace_back(std::move(name), at);
}

KeptEvidence::~KeptEvidence()
{
    const char* keep = std::getenv("TAMBREL_TEST_KEEP_DIR");
    // HasFailure looks at the test running now, so this object must be destroyed before that test
    // ends, as a local or a fixture member is.
    if (keep == nullptr || *keep == '\0' || !::testing::Test::HasFailure()) return;
    const std::filesystem::path folder = std::filesystem::path(keep) / folderName();
    // The error code overloads report through this variable instead of throwing, which would end
    // the process from a destructor.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::cout << "evidence not kept: " << folder << ": " << error.message() << "\n";
        return;
    }
    // A copy that fails does not stop the loop, so the remaining evidence is still written.
    for (const auto& [name, path] : files_)
        std::filesystem::copy_file(path, folder / name, std::filesystem::copy_options::overwrite_existing,
                                   error);
    for (const Reader& r : readers_) {
        const Samples samples = r.reader->samples();
        std::ofstream raw(folder / (r.name + ".raw"), std::ios::binary);
        raw.write(reinterpret_cast<const char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
        std::ofstream arrivals(folder / (r.name + ".arrivals"));
        // Offsets count bytes: at four bytes a stereo frame, an end offset of 1920 means 480
        // frames, or 10 ms, received by then.
        for (const OutputChunk& chunk : r.reader->process().stdoutChunks())
            arrivals << steadyNanoseconds(chunk.at) << " " << chunk.endOffset << "\n";
    }
    // Another keeper of the same test may share the folder: only what this one holds.
    if (!moments_.empty()) {
        std::ofstream moments(folder / "moments.txt");
        for (const auto& [name, at] : moments_)
            moments << name << " " << steadyNanoseconds(at) << "\n";
    }
    std::cout << "evidence kept in " << folder.string() << "\n";
}

} // namespace tambrel::testing
