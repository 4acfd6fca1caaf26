// One recording of one output's monitor, behind the Stream interface.
//
// All state lives under the loop lock and moves on in libpulse callbacks;
// public calls take the lock briefly and never wait. Completions and the
// stopped-by-itself report run on the audio output's queue (the callback
// queue when there is none), so each one runs after every buffer posted
// before it. A screen output is accepted and gets no frames: nothing here
// produces them.
//
// The stream keeps the connection, the reading and the phase. Following the
// default output, the standby readers, the timing reports and the stop's
// drain are helpers it owns; each holds its own timers and operations and
// cancels them when the stream releases its recording.
#pragma once

#include "platform/media_services.h"
#include "platform/pulse/audio_hand_off.h"
#include "platform/pulse/default_output_follower.h"
#include "platform/pulse/frame_clock.h"
#include "platform/pulse/output_list_query.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_loop.h"
#include "platform/pulse/pulse_service_core.h"
#include "platform/pulse/quiet_watch.h"
#include "platform/pulse/record_format.h"
#include "platform/pulse/silence_hold.h"
#include "platform/pulse/standby_readers.h"
#include "platform/pulse/stop_drain.h"
#include "platform/pulse/timing_reports.h"

#include <pulse/introspect.h>
#include <pulse/stream.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tambrel {

class PulseStream final : public Stream,
                          public std::enable_shared_from_this<PulseStream>,
                          private PulseConnection::Listener,
                          private DefaultOutputFollower::Owner,
                          private TimingReports::Owner,
                          private StopDrain::Owner {
public:
    static std::shared_ptr<PulseStream> create(std::shared_ptr<PulseServiceCore> core,
                                               const ContentFilter& filter,
                                               const StreamConfiguration& configuration,
                                               std::weak_ptr<StreamDelegate> delegate);
    ~PulseStream() override;

    Status addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                           std::shared_ptr<SerialQueue> sampleHandlerQueue) override;
    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;

private:
    enum class Phase { idle, starting, running, stopping, stopped };

    struct Output {
        std::weak_ptr<StreamOutput> output;
        std::shared_ptr<SerialQueue> queue;
    };

    PulseStream(std::shared_ptr<PulseServiceCore> core, const ContentFilter& filter,
                const StreamConfiguration& configuration, std::weak_ptr<StreamDelegate> delegate);

    // PulseConnection::Listener
    void connectionReady() override;
    void connectionFailed(const Error& error) override;
    void serverChanged() override;
    void outputsChanged() override;

    void connectRecord();
    void becomeRunning();
    void failStart(Error error);
    void stoppedByItself(Error error);
    void endWithError(Error error);
    void beginDrain();
    void finishStop(Status status);
    void holdTimelineToStop();
    void releaseRecord();
    void refreshStandby();
    void post(Work work);

    static void onStreamState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    void readAvailable();
    void askForLatency();
    void growFragments();
    void askForFragments(std::uint64_t microseconds);
    pa_operation* setFragments(std::uint64_t microseconds, pa_stream_success_cb_t done, void* userdata);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void onStartTimeout(void* self);

    // TimingReports::Owner
    void resumeReading() override;
    void reportsFailed(Error error) override;

    // StopDrain::Owner
    std::int64_t framesRead() const override;
    pa_operation* shrinkFragments(pa_stream_success_cb_t done, void* userdata) override;
    void drained(Status status) override;
    void drainTargetKnown() override;

    // Following the default output.
    static void onMoved(pa_stream* stream, void* self);
    // The device was suspended or runs again.
    static void onSuspended(pa_stream* stream, void* self);
    // DefaultOutputFollower::Owner
    bool recording() const override;
    void followingFailed(Error error) override;
    void placed() override;

    const std::shared_ptr<PulseServiceCore> core_;
    const Display display_;
    const StreamConfiguration configuration_;
    const RecordFormat format_;
    const std::weak_ptr<StreamDelegate> delegate_;
    const std::size_t frameBytes_;

    // Everything below: loop lock.
    std::optional<Output> audioOutput_;
    std::optional<Output> screenOutput_;
    Phase phase_ = Phase::idle;
    std::shared_ptr<PulseConnection> connection_;
    pa_stream* record_ = nullptr;
    pa_stream* retired_ = nullptr; // disconnected; freed with us, never inside its own callback
    CaptureCompletion startCompletion_;
    std::vector<CaptureCompletion> stopCompletions_;
    std::shared_ptr<AudioHandOff> handOff_;
    FrameClock clock_;
    std::int64_t framesRead_ = 0;
    std::uint64_t fragmentMicroseconds_ = 0;        // the fragment size last asked for
    std::uint64_t largestFragmentMicroseconds_ = 0; // the largest asked for: how long a delivery may take
    std::uint32_t graphRate_ = 0;                   // the server's default rate, from its info; 0 until known
    // PulseAudio itself, not pipewire-pulse: it shrinks fragments at the stop
    // without dropping audio, hands a monitor's block over in one piece, and
    // says when it suspends the device we record.
    bool pulseAudioProper_ = false;
    SilenceHold hold_;                  // what goes to the session; after clock_, which it uses
    bool serverKnown_ = false;          // pulseAudioProper_ and missesDefaultChanges_ hold its answer
    bool missesDefaultChanges_ = false; // pipewire-pulse: silence cues a look at the default
    OperationSet operations_;
    LoopTimer startTimer_;
    DefaultOutputFollower follower_; // its timers, lookup and moves its own
    StandbyReaders standby_;         // PulseAudio proper, while running; its listing its own
    QuietWatch quiet_;               // when silence calls for a new look at the default
    TimingReports reports_;          // its timers and operations its own
    StopDrain drain_;                // its timer and operations its own
};

} // namespace tambrel
