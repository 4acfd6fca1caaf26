// Internal knobs of the CAF writer: the public factory uses the defaults;
// tests and benchmarks make writers with their own.
#pragma once

#include "platform/delay_clock.h"
#include "platform/media_writer.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tambrel {

struct CafWriterOptions {
    // Audio the queue between the caller and the writer thread can hold: a
    // disk that stalls for this long loses nothing. Only the part that holds
    // audio is resident, so a steady recording keeps about one write's
    // worth in memory whatever this is.
    std::chrono::milliseconds queueDuration{4000};
    // The writer's part of the crash window: queued audio reaches the file,
    // and the header's data size follows it (once synced, see
    // syncEachWrite), at the latest this long after it was queued. A write
    // goes out with the delivery after which the next one would come too
    // late, or at the period's end, so audio in 10 ms or 80 ms buffers is
    // written (with one sync and one header update) about once a period,
    // and buffers longer than the period each as it comes.
    std::chrono::milliseconds flushInterval{250};
    // How often the writer thread tries the disk again while writes fail in
    // a way that can heal (a full disk).
    std::chrono::milliseconds retryInterval{250};
    // Whether each write is made durable (fdatasync, on the writer thread)
    // before the header's data size claims it, so that the header never
    // claims audio the disk may not hold; false leaves the syncing to the
    // kernel and the finish, and the header claims what is written.
    bool syncEachWrite = true;
    // Stands in for fdatasync(2) on the writer thread, on its terms (0, or
    // -1 with errno set); empty for the real one.
    std::function<int(int fd)> dataSync;
    // The time the writer's periods and retries follow.
    const DelayClock* clock = &steadyDelayClock();
    // Runs on the writer thread before each write of samples to the file.
    std::function<void()> beforeAudioWrite;
    // Runs on the writer thread after each change of the header's data size,
    // with the writer's time of it and the sample bytes the header now claims.
    std::function<void(DelayClock::TimePoint, std::int64_t)> afterSizeUpdate;
};

std::shared_ptr<MediaWriterFactory> makeCafWriterFactory(CafWriterOptions options);

} // namespace tambrel
