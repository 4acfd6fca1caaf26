// Internal knobs of the CAF writer: the public factory uses the defaults;
// tests and benchmarks make writers with their own.
#pragma once

#include "platform/media_writer.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tambrel {

struct CafWriterOptions {
    // Audio the queue between the caller and the writer thread can hold.
    std::chrono::milliseconds queueDuration{4000};
    // How often the writer thread moves queued audio to the file (and the
    // header's data size with it) while audio flows at its own pace.
    std::chrono::milliseconds flushInterval{50};
    // How often the writer thread tries the disk again while writes fail in
    // a way that can heal (a full disk).
    std::chrono::milliseconds retryInterval{250};
    // Wall-clock time between two fdatasync calls on the writer thread; zero
    // for none (the file is synced only when finished).
    std::chrono::milliseconds syncInterval{1000};
    // Runs on the writer thread before each write of samples to the file.
    std::function<void()> beforeAudioWrite;
};

std::shared_ptr<MediaWriterFactory> makeCafWriterFactory(CafWriterOptions options);

} // namespace tambrel
