#include "platform/pulse/pulse_stream.h"

#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/sample.h>

#include <algorithm>
#include <string_view>

namespace tambrel {

namespace {

constexpr std::uint64_t startTimeoutMicroseconds = 5'000'000;
// The fragment size we ask for drives the whole server (and the players on
// the output) at that latency, so it is small only where it pays: until the
// first audio has arrived (the start waits for it) and from the stop on
// (the servers hand over whole fragments, so their size bounds how late the
// last audio arrives). In between, large fragments: the server and we wake a
// few times a second instead of fifty. What waits in the server for the
// next delivery is lost when it dies or we are killed, so the fragment is
// part of the 500 ms crash window, beside the writer's period.
// PulseAudio shrinks a fragment at the stop without losing a frame, so there
// it is as large as that window leaves room for. pipewire-pulse re-times its
// graph to a smaller quantum when a fragment shrinks and drops the frames in
// flight (32 ms from 80 ms): there the stop waits for a whole fragment
// instead. There the fragment is one cycle of the largest quantum a default
// graph runs (2048 frames, 42.7 ms at 48 kHz): the graph runs no shorter
// cycles for it than for any larger fragment (its quantum is a power of two
// at or below the latency asked for), a whole fragment leaves every cycle,
// and the stop waits for one cycle at most, not two.
constexpr std::uint64_t promptFragmentMicroseconds = 20'000;
constexpr std::uint64_t shrinkingRecordingFragmentMicroseconds = 200'000;
constexpr std::uint32_t largestDefaultQuantumFrames = 2048;
// Blocks as large as the largest fragment, so that a delivery goes on as one
// buffer and the writer, which times its writes by the buffers' length, sees
// the cadence the server delivers at (it then writes with each large
// delivery, so the fragment waiting in the server and the writer's period do
// not add up in the crash window). Small pieces (a server next to a
// low-latency client hands over 5 ms at a time; pipewire-pulse's one-cycle
// fragments, 42.7 ms, go on in pairs) are gathered into 50 ms before they go
// on: the audio queue wakes 20 times a second, not 200, and a block still
// filling is at most 50 ms of the crash window. With every block
// in use, reading pauses and the audio stays with the server, which holds
// about 20 s of it: the pool only has to take the largest chunk libpulse
// hands over in one piece (a 64 KiB memory block, 341 ms: two blocks) while
// the audio queue (which never waits for the disk) takes the one before.
constexpr std::uint64_t blockMicroseconds = shrinkingRecordingFragmentMicroseconds;
constexpr std::uint64_t postMicroseconds = 50'000;
constexpr std::size_t poolBlocks = 4;
std::string contextReason(pa_context* context)
{
    return pa_strerror(pa_context_errno(context));
}

} // namespace

std::shared_ptr<PulseStream> PulseStream::create(std::shared_ptr<PulseServiceCore> core,
                                                 const ContentFilter& filter,
                                                 const StreamConfiguration& configuration,
                                                 std::weak_ptr<StreamDelegate> delegate)
{
    return std::shared_ptr<PulseStream>(
        new PulseStream(std::move(core), filter, configuration, std::move(delegate)));
}

PulseStream::PulseStream(std::shared_ptr<PulseServiceCore> core, const ContentFilter& filter,
                         const StreamConfiguration& configuration, std::weak_ptr<StreamDelegate> delegate)
    : core_(std::move(core)),
      display_(filter.display),
      configuration_(configuration),
      format_(configuration),
      delegate_(std::move(delegate)),
      frameBytes_(sizeof(std::int16_t) * static_cast<std::size_t>(std::max(configuration.channelCount, 1))),
      clock_(configuration.sampleRate),
      hold_(clock_, configuration.sampleRate, frameBytes_),
      follower_(*this, core_->loop(), display_),
      quiet_(configuration.sampleRate, frameBytes_),
      reports_(*this, core_->loop(), clock_, frameBytes_, configuration.sampleRate),
      drain_(*this, core_->loop(), frameBytes_, configuration.sampleRate)
{
}

PulseStream::~PulseStream()
{
    LoopLock lock(core_->loop());
    // Only reached when the session lets go of a stream it has not stopped.
    if (phase_ == Phase::starting)
        failStart(pulseError("The recording of \"" + display_.description +
                                 "\" did not start: its stream was released while it started",
                             PA_ERR_KILLED));
    if (phase_ == Phase::running || phase_ == Phase::stopping)
        finishStop(pulseError("The recording of \"" + display_.description +
                                  "\" ended early: its stream was released before it stopped",
                              PA_ERR_KILLED));
    releaseRecord();
    if (retired_ != nullptr) pa_stream_unref(retired_);
    retired_ = nullptr;
    if (connection_) connection_->removeListener(this);
    connection_.reset();
}

Status PulseStream::addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                    std::shared_ptr<SerialQueue> sampleHandlerQueue)
{
    LoopLock lock(core_->loop());
    if (type != StreamOutputType::audio && type != StreamOutputType::screen)
        return pulseError("Unknown stream output type " + std::to_string(static_cast<int>(type)),
                          PA_ERR_INVALID);
    if (!sampleHandlerQueue) return pulseError("A stream output needs a queue", PA_ERR_INVALID);
    if (phase_ != Phase::idle)
        return pulseError("Stream outputs must be added before the capture starts", PA_ERR_BADSTATE);
    auto& slot = type == StreamOutputType::audio ? audioOutput_ : screenOutput_;
    if (slot)
        return pulseError(std::string("The stream already has ") +
                              (type == StreamOutputType::audio ? "an audio" : "a screen") + " output",
                          PA_ERR_EXIST);
    slot = Output{std::move(output), std::move(sampleHandlerQueue)};
    return std::nullopt;
}

// --- Posting to the session -------------------------------------------------

void PulseStream::post(Work work)
{
    // On the audio queue itself: whatever we report runs there once, after
    // every buffer already handed to it.
    if (audioOutput_)
        audioOutput_->queue->async(std::move(work));
    else
        core_->callbackQueue()->async(std::move(work));
}

// --- Start ------------------------------------------------------------------

void PulseStream::startCapture(CaptureCompletion completion)
{
    LoopLock lock(core_->loop());
    const auto refuse = [&](Error error) {
        post([completion = std::move(completion), error = std::move(error)] { completion(error); });
    };
    if (phase_ != Phase::idle) {
        refuse(pulseError(phase_ == Phase::stopped ? "The capture has already ended"
                                                   : "The capture has already been started",
                          PA_ERR_BADSTATE));
        return;
    }
    if (!format_.supported()) {
        refuse(pulseError("The sound server cannot record " + std::to_string(configuration_.channelCount) +
                              " channels at " + std::to_string(configuration_.sampleRate) + " Hz",
                          PA_ERR_NOTSUPPORTED));
        return;
    }
    if (display_.monitorSource.empty()) {
        refuse(pulseError("The output \"" + display_.description + "\" has no monitor to record",
                          PA_ERR_NOENTITY));
        return;
    }

    phase_ = Phase::starting;
    startCompletion_ = std::move(completion);
    if (audioOutput_) {
        AudioStreamDescription format;
        format.sampleRate = configuration_.sampleRate;
        format.channelCount = static_cast<std::uint32_t>(configuration_.channelCount);
        format.format = SampleFormat::int16;
        format.interleaved = true;
        const auto framesPerBlock =
            static_cast<std::size_t>(configuration_.sampleRate) * blockMicroseconds / 1'000'000;
        const auto framesPerPost =
            static_cast<std::size_t>(configuration_.sampleRate) * postMicroseconds / 1'000'000;
        handOff_ = AudioHandOff::create({audioOutput_->output, audioOutput_->queue, weak_from_this()}, format,
                                        poolBlocks, framesPerBlock, framesPerPost);
        hold_.attach(handOff_);
    }
    connection_ = core_->connection();
    if (connection_->state() == PulseConnection::State::failed) {
        failStart(connection_->error());
        return;
    }
    connection_->addListener(this);
    if (!startTimer_.arm(core_->loop(), connection_->context(), startTimeoutMicroseconds,
                         &PulseStream::onStartTimeout, this)) {
        failStart(timerError("the 5 s bound on starting the recording"));
        return;
    }
    if (connection_->state() == PulseConnection::State::ready) connectRecord();
}

void PulseStream::connectionReady()
{
    if (phase_ == Phase::starting && record_ == nullptr) connectRecord();
}

void PulseStream::connectRecord()
{
    pa_context* context = connection_->context();
    pa_channel_map map;
    pa_channel_map_init_extend(&map, format_.spec().channels, PA_CHANNEL_MAP_DEFAULT);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "System audio");
    record_ = pa_stream_new_with_proplist(context, "System audio", &format_.spec(), &map, properties);
    pa_proplist_free(properties);
    if (record_ == nullptr) {
        failStart(pulseError("Could not set up a recording on the sound server: " + contextReason(context),
                             pa_context_errno(context)));
        return;
    }
    pa_stream_set_state_callback(record_, &PulseStream::onStreamState, this);
    pa_stream_set_read_callback(record_, &PulseStream::onRead, this);
    pa_stream_set_moved_callback(record_, &PulseStream::onMoved, this);
    pa_stream_set_suspended_callback(record_, &PulseStream::onSuspended, this);
    reports_.attach(record_, context);
    follower_.attach(record_, context);

    fragmentMicroseconds_ = promptFragmentMicroseconds;
    largestFragmentMicroseconds_ = promptFragmentMicroseconds;
    const pa_buffer_attr attributes = format_.attributes(fragmentMicroseconds_);
    // By the monitor's own name: NULL would record the default source (a
    // microphone), and "@DEFAULT_MONITOR@" can resolve to one as well. No
    // DONT_MOVE: we follow the default output by moving the stream. Our own
    // process plays nothing, so the monitor carries no sound of ours.
    if (pa_stream_connect_record(record_, follower_.expectedSource().c_str(), &attributes,
                                 PA_STREAM_ADJUST_LATENCY) < 0)
        failStart(pulseError("The sound server could not record \"" + display_.description +
                                 "\": " + contextReason(context),
                             pa_context_errno(context)));
}

void PulseStream::onStreamState(pa_stream* stream, void* self)
{
    auto* capture = static_cast<PulseStream*>(self);
    if (stream != capture->record_) return;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        if (capture->phase_ == Phase::starting) capture->becomeRunning();
        return;
    }
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    pa_context* context = capture->connection_->context();
    const int code = pa_context_errno(context);
    if (capture->phase_ == Phase::starting) {
        capture->failStart(pulseError("The sound server could not record \"" + capture->display_.description +
                                          "\": " + pa_strerror(code),
                                      code));
        return;
    }
    capture->endWithError(
        pulseError(capture->phase_ == Phase::stopping
                       ? std::string("The sound server ended the recording before the stop completed")
                       : "The sound server ended the recording of \"" + capture->display_.description +
                             "\": " + pa_strerror(code),
                   code));
}

void PulseStream::becomeRunning()
{
    startTimer_.cancel();
    phase_ = Phase::running;
    post([completion = std::move(startCompletion_)] { completion(std::nullopt); });
    startCompletion_ = nullptr;
    // Whether the stop may shrink the fragments (see the top of this file).
    // Until the answer comes the stop does not.
    operations_.add(pa_context_get_server_info(connection_->context(), &PulseStream::onServerInfo, this));
    // The default may have changed since the outputs were listed.
    if (display_.isDefault) follower_.followDefault();
}

void PulseStream::onServerInfo(pa_context*, const pa_server_info* info, void* self)
{
    auto* capture = static_cast<PulseStream*>(self);
    // pipewire-pulse names itself "PulseAudio (on PipeWire x.y.z)".
    const bool named = info != nullptr && info->server_name != nullptr;
    const bool pipewire =
        named && std::string_view(info->server_name).find("PipeWire") != std::string_view::npos;
    capture->pulseAudioProper_ = named && !pipewire;
    capture->clock_.measureMovesPastBlocksInFlight(capture->pulseAudioProper_);
    capture->clock_.measureSurplusAfterMoves(capture->pulseAudioProper_);
    capture->hold_.enable(capture->pulseAudioProper_);
    // pipewire-pulse gives its graph's default clock rate as the server's.
    capture->graphRate_ = info != nullptr ? info->sample_spec.rate : 0;
    // PulseAudio tells every client of every default change; pipewire-pulse
    // can miss one for one client, and only there does silence call for a look.
    capture->missesDefaultChanges_ = pipewire;
    capture->serverKnown_ = true;
    capture->growFragments();
    capture->refreshStandby();
}

void PulseStream::failStart(Error error)
{
    releaseRecord();
    phase_ = Phase::stopped;
    if (connection_) connection_->removeListener(this);
    if (startCompletion_) {
        post([completion = std::move(startCompletion_), error = std::move(error)] { completion(error); });
        startCompletion_ = nullptr;
    }
}

void PulseStream::onStartTimeout(void* self)
{
    auto* capture = static_cast<PulseStream*>(self);
    if (capture->phase_ != Phase::starting) return;
    capture->failStart(pulseError("The sound server did not start recording \"" +
                                      capture->display_.description + "\" within 5 seconds",
                                  PA_ERR_TIMEOUT));
}

// --- Audio ------------------------------------------------------------------

void PulseStream::onRead(pa_stream* stream, std::size_t, void* self)
{
    auto* capture = static_cast<PulseStream*>(self);
    if (stream != capture->record_) return;
    capture->readAvailable();
}

void PulseStream::readAvailable()
{
    // A report since the last read may have shown a surplus.
    hold_.settle();
    bool caughtUp = false;
    while (record_ != nullptr && !reports_.holding() && !follower_.placing()) {
        // From the stop until we know where it falls, audio waits: what
        // arrives in between may have been captured after it.
        if (phase_ == Phase::stopping && !drain_.target()) return;
        const void* data = nullptr;
        std::size_t bytes = 0;
        const bool refused = !core_->readAllowed();
        if (refused || pa_stream_peek(record_, &data, &bytes) < 0) {
            // Nothing more can be read from this stream: said once, and the
            // capture ends (the stop, if one is under way, with this error).
            const int code = refused ? PA_ERR_IO : pa_context_errno(connection_->context());
            endWithError(readError(display_.description, code));
            break;
        }
        if (bytes == 0) {
            caughtUp = true;
            break;
        }
        const std::int64_t now = TimingReports::nowNanoseconds();
        if (reports_.holdAfterPause(now, largestFragmentMicroseconds_)) break;
        auto frames = static_cast<std::int64_t>(bytes / frameBytes_);
        // The stop ends the file where it was asked for: what the server
        // rendered after it (the rest of a large fragment) is not kept.
        if (const auto target = phase_ == Phase::stopping ? drain_.target() : std::nullopt)
            frames = std::clamp<std::int64_t>(*target - framesRead_, 0, frames);
        const auto keptBytes = static_cast<std::size_t>(frames) * frameBytes_;
        if (data != nullptr && !follower_.quarantined() && handOff_ &&
            !handOff_->makeRoomFor(hold_.bytesWith(keptBytes))) {
            // The session is behind: leave the audio with the server.
            reports_.holdForRoom();
            break;
        }
        reports_.arrived(now);
        if (frames == 0) {
            // All of it after the stop.
        } else if (data == nullptr) {
            // A hole: audio the server never had. Time moves on over it.
            clock_.skip(frames);
        } else {
            // What libpulse has received beyond this chunk counts for the
            // first one only: it was captured before now as well.
            std::int64_t behind = 0;
            if (!clock_.anchored()) {
                const std::size_t readable = pa_stream_readable_size(record_);
                if (readable != static_cast<std::size_t>(-1) && readable > bytes)
                    behind = static_cast<std::int64_t>((readable - bytes) / frameBytes_);
            }
            const std::int64_t start = clock_.stamp(now, frames, behind);
            // In quarantine the audio is not ours to keep. Otherwise only a
            // chunk larger than the whole pool loses frames here (makeRoomFor
            // waited for room). They were stamped with the rest, so the audio
            // after them starts past them: the loss is silence of its length
            // at its place, and the count post() returns needs no keeping.
            if (!follower_.quarantined()) {
                // Sound this soon after a move may still be the old device's
                // (its block is at most a fragment), ahead of its silence:
                // where the chunk begins within a fragment of the move. (A
                // chunk that ends past it still begins with that sound.)
                const bool soonAfterMove = clock_.receivedSinceMove() - frames <=
                                           configuration_.sampleRate *
                                               static_cast<std::int64_t>(largestFragmentMicroseconds_) /
                                               1'000'000;
                hold_.handOn(std::span(static_cast<const std::byte*>(data), keptBytes), start, soonAfterMove);
            }
        }
        framesRead_ += frames;
        pa_stream_drop(record_);
        if (phase_ == Phase::running && missesDefaultChanges_ && display_.isDefault &&
            !follower_.quarantined() && quiet_.heard(data, frames) && follower_.quiet())
            quiet_.looked();
    }
    if (const auto target = phase_ == Phase::stopping ? drain_.target() : std::nullopt;
        target && framesRead_ >= *target) {
        finishStop(std::nullopt);
        return;
    }
    if (caughtUp && phase_ == Phase::running) {
        reports_.caughtUp(TimingReports::nowNanoseconds());
        growFragments();
    }
}

// --- The server's accounting ----------------------------------------------------

void PulseStream::growFragments()
{
    // The start has had its first audio: from now on the recording can take
    // its time, as much as the server's way of shrinking at the stop allows.
    if (phase_ != Phase::running || framesRead_ == 0 || !serverKnown_) return;
    const std::uint64_t recording = pulseAudioProper_
                                        ? shrinkingRecordingFragmentMicroseconds
                                        : format_.fragmentForCycle(graphRate_, largestDefaultQuantumFrames);
    if (fragmentMicroseconds_ != recording) askForFragments(recording);
}

void PulseStream::resumeReading()
{
    readAvailable();
}

void PulseStream::reportsFailed(Error error)
{
    endWithError(std::move(error));
}

// Asked again on every new device: the latency a stream needs is set per
// device, and an output that served only ordinary-latency clients renders
// far ahead and hands its monitor over in bursts until someone asks.
void PulseStream::askForLatency()
{
    askForFragments(fragmentMicroseconds_);
}

// PulseAudio and pipewire-pulse both take a new fragment size mid-stream
// within about 20 ms; a shrink hands over what waits at once.
void PulseStream::askForFragments(std::uint64_t microseconds)
{
    operations_.add(setFragments(microseconds, nullptr, nullptr));
}

pa_operation* PulseStream::setFragments(std::uint64_t microseconds, pa_stream_success_cb_t done,
                                        void* userdata)
{
    if (record_ == nullptr) return nullptr;
    fragmentMicroseconds_ = microseconds;
    largestFragmentMicroseconds_ = std::max(largestFragmentMicroseconds_, microseconds);
    const pa_buffer_attr attributes = format_.attributes(microseconds);
    return pa_stream_set_buffer_attr(record_, &attributes, done, userdata);
}

// --- Stop -------------------------------------------------------------------

void PulseStream::stopCapture(CaptureCompletion completion)
{
    LoopLock lock(core_->loop());
    switch (phase_) {
    case Phase::idle:
        phase_ = Phase::stopped;
        post([completion = std::move(completion)] { completion(std::nullopt); });
        break;
    case Phase::starting:
        failStart(pulseError("The capture was stopped before it started", PA_ERR_KILLED));
        post([completion = std::move(completion)] { completion(std::nullopt); });
        break;
    case Phase::running:
        stopCompletions_.push_back(std::move(completion));
        beginDrain();
        break;
    case Phase::stopping:
        // A repeated request completes with the first.
        stopCompletions_.push_back(std::move(completion));
        break;
    case Phase::stopped:
        post([completion = std::move(completion)] { completion(std::nullopt); });
        break;
    }
}

void PulseStream::beginDrain()
{
    phase_ = Phase::stopping;
    if (record_ == nullptr) {
        finishStop(std::nullopt);
        return;
    }
    drain_.begin(record_, connection_->context(),
                 pulseAudioProper_ && fragmentMicroseconds_ != promptFragmentMicroseconds);
}

std::int64_t PulseStream::framesRead() const
{
    return framesRead_;
}

pa_operation* PulseStream::shrinkFragments(pa_stream_success_cb_t done, void* userdata)
{
    return setFragments(promptFragmentMicroseconds, done, userdata);
}

void PulseStream::drained(Status status)
{
    finishStop(std::move(status));
}

void PulseStream::drainTargetKnown()
{
    readAvailable();
}

void PulseStream::finishStop(Status status)
{
    hold_.release();
    if (!status) holdTimelineToStop();
    if (handOff_) handOff_->flush();
    releaseRecord();
    phase_ = Phase::stopped;
    if (connection_) connection_->removeListener(this);
    for (auto& completion : stopCompletions_)
        post([completion = std::move(completion), status] { completion(status); });
    stopCompletions_.clear();
}

// The file reaches the stop even where no audio came after a loss: a move
// onto an output whose monitor had passed on what it rendered ahead delivers
// nothing until that has played, and a stop meanwhile would otherwise end
// the file at the move. The loss is placed (the clock moved on over it); up
// to the stop it is silence, which one silent frame at the stop's place
// makes the writer fill. What the server passed on beyond the stop is not
// ours: that part of the loss plays after it.
void PulseStream::holdTimelineToStop()
{
    const auto latency = drain_.latencyAtStop();
    if (!clock_.anchored() || hold_.end() < 0 || !latency) return;
    const std::int64_t stopAt = clock_.nextFrame() + std::min<std::int64_t>(*latency, 0);
    hold_.fillTo(stopAt);
}

void PulseStream::releaseRecord()
{
    // No timer or reply reaches us or a helper after this.
    startTimer_.cancel();
    operations_.cancelAll();
    follower_.release();
    standby_.release();
    reports_.release();
    drain_.release();
    if (record_ == nullptr) return;
    pa_stream_set_state_callback(record_, nullptr, nullptr);
    pa_stream_set_read_callback(record_, nullptr, nullptr);
    pa_stream_set_moved_callback(record_, nullptr, nullptr);
    pa_stream_set_suspended_callback(record_, nullptr, nullptr);
    if (pa_stream_get_state(record_) == PA_STREAM_READY || pa_stream_get_state(record_) == PA_STREAM_CREATING)
        pa_stream_disconnect(record_);
    // We may be inside one of its callbacks: free it with us.
    if (retired_ != nullptr) pa_stream_unref(retired_);
    retired_ = record_;
    record_ = nullptr;
}

// --- Following the default output ---------------------------------------------

void PulseStream::serverChanged()
{
    if (phase_ == Phase::running) follower_.serverChanged();
}

void PulseStream::outputsChanged()
{
    refreshStandby();
}

void PulseStream::refreshStandby()
{
    // pipewire-pulse hands a monitor's audio to every reader as it plays:
    // a late reader loses nothing there.
    if (phase_ != Phase::running || !pulseAudioProper_ || record_ == nullptr) return;
    connection_->watchOutputs();
    const char* recorded = pa_stream_get_device_name(record_);
    standby_.refresh(connection_->context(), recorded != nullptr ? recorded : follower_.expectedSource());
}

void PulseStream::onMoved(pa_stream* stream, void* self)
{
    auto* capture = static_cast<PulseStream*>(self);
    if (stream != capture->record_) return;
    capture->clock_.rebase();
    capture->reports_.moved(capture->pulseAudioProper_);
    capture->askForLatency();
    capture->follower_.moved();
    capture->standby_.moved();
    capture->refreshStandby();
}

void PulseStream::onSuspended(pa_stream* stream, void* self)
{
    auto* capture = static_cast<PulseStream*>(self);
    if (stream != capture->record_ || !capture->pulseAudioProper_ || pa_stream_is_suspended(stream) != 0)
        return;
    // Running again: the report its first audio holds for tells how long
    // it stood still. Not on pipewire-pulse, whose `suspend-sink` takes the
    // player's audio off the monitor for good: there is no time to place.
    capture->reports_.resumed();
}

bool PulseStream::recording() const
{
    return phase_ == Phase::running || phase_ == Phase::stopping;
}

void PulseStream::followingFailed(Error error)
{
    endWithError(std::move(error));
}

void PulseStream::placed()
{
    readAvailable();
}

// --- Stopped by itself --------------------------------------------------------

void PulseStream::connectionFailed(const Error& error)
{
    if (phase_ == Phase::starting)
        failStart(error);
    else
        endWithError(error);
}

// The one way a running capture ends with an error: a stop under way
// completes with it, otherwise the delegate hears of it.
void PulseStream::endWithError(Error error)
{
    if (phase_ == Phase::stopping)
        finishStop(std::move(error));
    else if (phase_ == Phase::running)
        stoppedByItself(std::move(error));
}

void PulseStream::stoppedByItself(Error error)
{
    hold_.release();
    if (handOff_) handOff_->flush();
    releaseRecord();
    phase_ = Phase::stopped;
    if (connection_) connection_->removeListener(this);
    post([delegate = delegate_, stream = weak_from_this(), error = std::move(error)] {
        auto receiver = delegate.lock();
        auto owner = stream.lock();
        if (receiver && owner) receiver->streamDidStopWithError(*owner, error);
    });
}

} // namespace tambrel
