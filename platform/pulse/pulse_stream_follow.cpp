// Following the default output: when the server says something changed,
// look up the default and move the recording onto its monitor; keep out of
// the session whatever the server moved us onto unasked (quarantine) until
// we are back on an output's monitor; retry refused moves with back-off.
#include "platform/pulse/pulse_stream.h"

#include <algorithm>

namespace tambrel {

namespace {

// A move the server refused is tried again after this, doubling up to the
// cap, and at once at the next server event. The recording never ends over it.
constexpr std::uint64_t followRetryMicroseconds = 250'000;
constexpr std::uint64_t maxFollowRetryMicroseconds = 8'000'000;
// pipewire-pulse acknowledges a move before the session manager has made it,
// and the default it reports can lag behind: after each move, look again
// shortly until what we record is the default's monitor.
constexpr std::uint64_t recheckMicroseconds = 100'000;
constexpr int maxRechecks = 20;
// Lookups that find no output at all before the capture ends over it (with
// the back-off above: about 1.75 s).
constexpr int maxEmptyLookups = 3;
// After an unasked move, reading waits at most this long for the lookup.
constexpr std::uint64_t placingMicroseconds = 250'000;

} // namespace

// --- Following the default output ---------------------------------------------

void PulseStream::serverChanged()
{
    if (phase_ != Phase::running || !display_.isDefault) return;
    followRetryTimer_.cancel();
    rechecks_ = 0;
    placedOn_.clear();
    movedOff_.clear();
    followDefault();
}

void PulseStream::followDefault()
{
    if (record_ == nullptr) return;
    followQuery_.start(connection_->context(), [this](Result<std::vector<Display>> outputs) {
        followAnswered(std::move(outputs));
        if (!placing_) return;
        // Where we are is settled: what came meanwhile is read now, kept if
        // this is the output we follow, silence otherwise.
        placing_ = false;
        placingTimer_.cancel();
        readAvailable();
    });
}

void PulseStream::followAnswered(Result<std::vector<Display>> outputs)
{
    if (record_ == nullptr) return;
    const bool haveDefault =
        outputs && !outputs->empty() && outputs->front().isDefault && !outputs->front().monitorSource.empty();
    if (!haveDefault) {
        // Nothing to follow; fine as long as we still record a listed
        // output's monitor. When our output went away, pipewire-pulse
        // may announce it before it names the new default, and with no
        // later event to look again at, we would stay on a monitor that
        // no longer delivers: look again with the back-off below.
        const char* current = pa_stream_get_device_name(record_);
        const bool onListedMonitor =
            outputs && current != nullptr &&
            std::any_of(outputs->begin(), outputs->end(),
                        [&](const Display& output) { return output.monitorSource == current; });
        if (onListedMonitor) {
            if (quarantined_) {
                // The server moved us onto another output's monitor and
                // names no default we can see (pipewire-pulse can keep a
                // stale default for one client for seconds): that output
                // is what plays, so record it, and look for the default
                // again later.
                expectedSource_ = current;
                quarantined_ = false;
                followFailed(connection_->context());
            }
            return;
        }
        // Just after our output went away the server may not name a new
        // default yet (pipewire-pulse waits for its session manager):
        // while other outputs are listed, or the answer was an error, or
        // for a few tries, look again later rather than end the capture.
        const bool othersListed = outputs && !outputs->empty();
        if (!outputs || othersListed || followFailures_ < maxEmptyLookups) {
            followFailed(connection_->context());
            return;
        }
        const Error error = pulseError("The recorded output \"" + display_.description +
                                           "\" went away and the sound server has no other output",
                                       PA_ERR_NOENTITY);
        endWithError(error);
        return;
    }
    const char* current = pa_stream_get_device_name(record_);
    const std::string& defaultMonitor = outputs->front().monitorSource;
    const bool onOutputMonitor =
        current != nullptr && std::any_of(outputs->begin(), outputs->end(), [&](const Display& output) {
            return output.monitorSource == current;
        });
    if (onOutputMonitor && placedOn_ == current && defaultMonitor == movedOff_) {
        // The session manager moved us off the output this connection
        // still calls the default, onto another output: our view of the
        // default is behind (pipewire-pulse can miss the change for one
        // client entirely). Its move is the one to trust.
        expectedSource_ = current;
        quarantined_ = false;
        followFailures_ = 0;
        return;
    }
    expectedSource_ = defaultMonitor;
    if (current != nullptr && expectedSource_ == current) {
        quarantined_ = false;
        followFailures_ = 0;
        return;
    }
    moveTo(expectedSource_);
}

void PulseStream::moveTo(const std::string& source)
{
    pa_context* context = connection_->context();
    if (!operations_.add(pa_context_move_source_output_by_name(
            context, pa_stream_get_index(record_), source.c_str(), &PulseStream::onMoveDone, this)))
        onMoveDone(context, 0, this);
}

void PulseStream::onMoveDone(pa_context* context, int success, void* self)
{
    auto* capture = static_cast<PulseStream*>(self);
    if (capture->record_ == nullptr) return;
    if (success != 0) {
        const char* current = pa_stream_get_device_name(capture->record_);
        if (current != nullptr && capture->expectedSource_ == current) capture->quarantined_ = false;
        capture->scheduleRecheck();
        return;
    }
    capture->followFailed(context);
}

void PulseStream::followFailed(pa_context*)
{
    // Whatever we record now goes on (or stays silence, where it is a source
    // of the wrong kind); the move is tried again later.
    if (followRetryTimer_.armed()) return;
    const int shift = std::min(followFailures_, 5);
    ++followFailures_;
    const std::uint64_t delay = std::min(followRetryMicroseconds << shift, maxFollowRetryMicroseconds);
    if (!followRetryTimer_.arm(core_->loop(), connection_->context(), delay, &PulseStream::onFollowRetry,
                               this))
        endWithError(timerError("the next try to follow the default output"));
}

void PulseStream::onFollowRetry(void* self)
{
    auto* capture = static_cast<PulseStream*>(self);
    if (capture->phase_ == Phase::running || capture->phase_ == Phase::stopping) capture->followDefault();
}

void PulseStream::scheduleRecheck()
{
    if (!display_.isDefault || record_ == nullptr) return;
    if (rechecks_ >= maxRechecks) {
        // Still not where the default is: keep looking, less and less often.
        followFailed(connection_->context());
        return;
    }
    ++rechecks_;
    if (!recheckTimer_.arm(core_->loop(), connection_->context(), recheckMicroseconds,
                           &PulseStream::onRecheck, this))
        endWithError(timerError("the next look at the default output"));
}

void PulseStream::onRecheck(void* self)
{
    auto* capture = static_cast<PulseStream*>(self);
    if (capture->phase_ == Phase::running || capture->phase_ == Phase::stopping) capture->followDefault();
}

void PulseStream::onPlacingTimeout(void* self)
{
    auto* capture = static_cast<PulseStream*>(self);
    if (!capture->placing_) return;
    capture->placing_ = false;
    capture->readAvailable();
}

void PulseStream::onMoved(pa_stream* stream, void* self)
{
    auto* capture = static_cast<PulseStream*>(self);
    if (stream != capture->record_) return;
    capture->clock_.rebase();
    capture->askForLatency();
    const char* current = pa_stream_get_device_name(stream);
    if (current != nullptr && capture->expectedSource_ == current) {
        capture->quarantined_ = false;
        capture->followFailures_ = 0;
        return;
    }
    // The server moved us somewhere we did not ask for: when our output was
    // removed, PulseAudio picks the default source, usually a microphone.
    // Nothing from there reaches the session.
    capture->quarantined_ = true;
    capture->movedOff_ = capture->expectedSource_;
    capture->placedOn_ = current != nullptr ? current : "";
    if (capture->display_.isDefault) {
        // After an unload, what comes next may be our output's last block
        // or the new default's monitor, which are what we record: hold it
        // until the lookup tells.
        capture->placing_ =
            capture->placingTimer_.arm(capture->core_->loop(), capture->connection_->context(),
                                       placingMicroseconds, &PulseStream::onPlacingTimeout, capture);
        capture->followDefault();
        return;
    }
    const Error error = pulseError("The recorded output \"" + capture->display_.description + "\" went away",
                                   PA_ERR_NOENTITY);
    capture->endWithError(error);
}

} // namespace tambrel
