// The capture session: owns the capture stream and the file writer, starts
// them, turns audio buffers into file contents, and stops and finishes.
//
// Threads: start() runs on the start task; audio buffers and everything that
// touches the writer after the start run on audioQueue; videoQueue only backs
// the screen output the stream wants registered, which the sound server never
// feeds; stop() runs on the caller's thread (the main queue).
#pragma once

#include "capture/session_host.h"
#include "platform/delay_clock.h"
#include "platform/media_services.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tambrel {

class AudioCapture final : public StreamOutput,
                           public StreamDelegate,
                           public std::enable_shared_from_this<AudioCapture> {
public:
    // The only way to make a session: always for an output location, with
    // the services it records through, the process it reports to and the
    // clock that times the start's waits. Touches no service and nothing on
    // disk.
    static std::shared_ptr<AudioCapture> init(URL outputURL, MediaServices services, SessionHost host,
                                              const DelayClock& clock);

    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // The start sequence. Blocks the calling thread (never the main thread)
    // while it waits for the content and for the capture to start. Returns
    // nothing once capturing, otherwise the first failure.
    Status start();

    // Called by the start task once start() has failed, and on audioQueue
    // when the writer refuses to start at the first buffer, to settle the
    // race with a stop request; every exit of the session goes through it. True when the failure is to be
    // reported: no stop had been requested, and stop() now leaves the process to that report's exit. False
    // when a stop came first: the failure is most likely its own doing (a capture service fails a start it is
    // asked to stop), and the stop's exit 0 follows.
    bool claimStartFailure();

    // Stops the capture and finishes the file, then calls completion once: at
    // once when there is no stream yet, otherwise later on a service or writer
    // thread. A repeated call while a stop is under way or after it waits for
    // that stop; the file is finished once only. After claimStartFailure()
    // has returned true it does nothing: the process is ending with that
    // failure's status.
    void stop(std::function<void()> completion);

    void streamDidOutputSampleBuffer(Stream& stream, const SampleBuffer& buffer,
                                     StreamOutputType type) override;
    void streamDidStopWithError(Stream& stream, const Error& error) override;

    const URL outputURL;

    // Presence of the objects the start sequence stores, for diagnostics.
    bool hasStream() const { return currentStream() != nullptr; }
    bool hasAssetWriter() const { return assetWriter != nullptr; }
    bool hasAudioInput() const { return audioInput != nullptr; }

private:
    AudioCapture(URL url, MediaServices platform, SessionHost processHost, const DelayClock& waitClock);
    void finishAfterCaptureStopped(std::function<void()> completion);
    void completeStopWaiters();

    void publishStream(std::shared_ptr<Stream> newStream);
    std::shared_ptr<Stream> currentStream() const;

    // Published once by the start task, complete, for the stop path on the
    // main queue; never cleared. A lock rather than atomic<shared_ptr>: the
    // latter's libstdc++ 12 form releases a load with a relaxed unlock, which
    // ThreadSanitizer rightly reports against the store.
    mutable std::mutex streamMutex; // guards stream
    std::shared_ptr<Stream> stream;
    // Stored by the start task before `stream` is published and before the
    // capture starts; read-only afterwards (audioQueue, stop path).
    std::shared_ptr<AssetWriter> assetWriter;
    std::shared_ptr<AssetWriterInput> audioInput;
    // audioQueue only.
    bool started = false;
    bool readySignalled = false;
    // The writer refused to start: later buffers never ask it again.
    bool writerRefused = false;

    const std::shared_ptr<SerialQueue> audioQueue;
    const std::shared_ptr<SerialQueue> videoQueue;

    const MediaServices services;
    const SessionHost host;
    const DelayClock& clock; // start task only

    // Whichever of a stop request and a reported start failure came first
    // (any thread; decided once by compare-exchange).
    enum class StartRace { undecided, startFailed, stopRequested };
    std::atomic<StartRace> startRace{StartRace::undecided};
    // Set by the first stop that reaches the stream (any thread).
    std::atomic<bool> stopIssued{false};
    // audioQueue only: the first stop has completed; later ones wait here.
    bool stopCompleted = false;
    std::vector<std::function<void()>> stopWaiters;
};

} // namespace tambrel
