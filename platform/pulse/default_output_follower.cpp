#include "platform/pulse/default_output_follower.h"

#include "platform/pulse/pulse_connection.h"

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

// Whether the lookup names a default output with a monitor (it comes first).
bool namesDefault(const Result<std::vector<Display>>& outputs)
{
    if (!outputs || outputs.value().empty()) return false;
    const Display& first = outputs.value().front();
    return first.isDefault && !first.monitorSource.empty();
}

} // namespace

DefaultOutputFollower::DefaultOutputFollower(Owner& owner, const PulseLoop& loop, Display display)
    : owner_(owner),
      loop_(loop),
      display_(std::move(display)),
      expectedSource_(display_.monitorSource),
      fresh_(loop)
{
}

void DefaultOutputFollower::attach(pa_stream* record, pa_context* context)
{
    record_ = record;
    context_ = context;
}

void DefaultOutputFollower::release()
{
    retryTimer_.cancel();
    recheckTimer_.cancel();
    placingTimer_.cancel();
    placing_ = false;
    moving_ = false;
    query_.cancel();
    fresh_.close();
    operations_.cancelAll();
    record_ = nullptr;
    context_ = nullptr;
}

void DefaultOutputFollower::serverChanged()
{
    if (!display_.isDefault) return;
    retryTimer_.cancel();
    // A quiet look begun before the change could answer with the old default.
    fresh_.cancel();
    rechecks_ = 0;
    placedOn_.clear();
    movedOff_.clear();
    followDefault();
}

bool DefaultOutputFollower::quiet()
{
    // Only where nothing else is looking or moving us, and we record where we
    // meant to: a look while our own move is under way would see us still on
    // the old output.
    if (!display_.isDefault || record_ == nullptr || quarantined_ || placing_ || moving_ ||
        query_.running() || fresh_.running() || recheckTimer_.armed())
        return false;
    lookFresh();
    return true;
}

void DefaultOutputFollower::followDefault()
{
    if (record_ == nullptr) return;
    if (ownViewBehind_)
        lookFresh();
    else
        lookOwn();
}

void DefaultOutputFollower::lookOwn()
{
    fresh_.cancel();
    query_.start(context_, [this](Result<std::vector<Display>> outputs) { settle(std::move(outputs)); });
}

void DefaultOutputFollower::lookFresh()
{
    query_.cancel();
    fresh_.start(context_, [this](Result<std::vector<Display>> outputs) {
        if (record_ == nullptr) return;
        if (!namesDefault(outputs)) {
            // Nothing learnt (a server too busy for a new client, or between
            // defaults): where this look stood for our own, ours answers.
            if (ownViewBehind_) lookOwn();
            return;
        }
        const char* current = pa_stream_get_device_name(record_);
        if (current == nullptr || outputs->front().monitorSource != current) ownViewBehind_ = true;
        settle(std::move(outputs));
    });
}

void DefaultOutputFollower::settle(Result<std::vector<Display>> outputs)
{
    followAnswered(std::move(outputs));
    if (!placing_) return;
    // Where we are is settled: what came meanwhile is read now, kept if
    // this is the output we follow, silence otherwise.
    placing_ = false;
    placingTimer_.cancel();
    owner_.placed();
}

void DefaultOutputFollower::followAnswered(Result<std::vector<Display>> outputs)
{
    if (record_ == nullptr) return;
    if (!namesDefault(outputs)) {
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
                followFailed();
            }
            return;
        }
        // Just after our output went away the server may not name a new
        // default yet (pipewire-pulse waits for its session manager):
        // while other outputs are listed, or the answer was an error, or
        // for a few tries, look again later rather than end the capture.
        const bool othersListed = outputs && !outputs->empty();
        if (!outputs || othersListed || followFailures_ < maxEmptyLookups) {
            followFailed();
            return;
        }
        const Error error = pulseError("The recorded output \"" + display_.description +
                                           "\" went away and the sound server has no other output",
                                       PA_ERR_NOENTITY);
        owner_.followingFailed(error);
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

void DefaultOutputFollower::moveTo(const std::string& source)
{
    moving_ = true;
    if (!operations_.add(pa_context_move_source_output_by_name(context_, pa_stream_get_index(record_),
                                                               source.c_str(),
                                                               &DefaultOutputFollower::onMoveDone, this)))
        onMoveDone(context_, 0, this);
}

void DefaultOutputFollower::onMoveDone(pa_context*, int success, void* self)
{
    auto* follower = static_cast<DefaultOutputFollower*>(self);
    follower->moving_ = false;
    if (follower->record_ == nullptr) return;
    if (success != 0) {
        const char* current = pa_stream_get_device_name(follower->record_);
        if (current != nullptr && follower->expectedSource_ == current) follower->quarantined_ = false;
        follower->scheduleRecheck();
        return;
    }
    follower->followFailed();
}

void DefaultOutputFollower::followFailed()
{
    // Whatever we record now goes on (or stays silence, where it is a source
    // of the wrong kind); the move is tried again later.
    if (retryTimer_.armed()) return;
    const int shift = std::min(followFailures_, 5);
    ++followFailures_;
    const std::uint64_t delay = std::min(followRetryMicroseconds << shift, maxFollowRetryMicroseconds);
    if (!retryTimer_.arm(loop_, context_, delay, &DefaultOutputFollower::onFollowRetry, this))
        owner_.followingFailed(timerError("the next try to follow the default output"));
}

void DefaultOutputFollower::onFollowRetry(void* self)
{
    auto* follower = static_cast<DefaultOutputFollower*>(self);
    if (follower->owner_.recording()) follower->followDefault();
}

void DefaultOutputFollower::scheduleRecheck()
{
    if (!display_.isDefault || record_ == nullptr) return;
    if (rechecks_ >= maxRechecks) {
        // Still not where the default is: keep looking, less and less often.
        followFailed();
        return;
    }
    ++rechecks_;
    if (!recheckTimer_.arm(loop_, context_, recheckMicroseconds, &DefaultOutputFollower::onRecheck, this))
        owner_.followingFailed(timerError("the next look at the default output"));
}

void DefaultOutputFollower::onRecheck(void* self)
{
    auto* follower = static_cast<DefaultOutputFollower*>(self);
    if (follower->owner_.recording()) follower->followDefault();
}

void DefaultOutputFollower::onPlacingTimeout(void* self)
{
    auto* follower = static_cast<DefaultOutputFollower*>(self);
    if (!follower->placing_) return;
    follower->placing_ = false;
    follower->owner_.placed();
}

void DefaultOutputFollower::moved()
{
    if (record_ == nullptr) return;
    const char* current = pa_stream_get_device_name(record_);
    if (current != nullptr && expectedSource_ == current) {
        quarantined_ = false;
        followFailures_ = 0;
        return;
    }
    // The server moved us somewhere we did not ask for: when our output was
    // removed, PulseAudio picks the default source, usually a microphone.
    // Nothing from there reaches the session.
    quarantined_ = true;
    movedOff_ = expectedSource_;
    placedOn_ = current != nullptr ? current : "";
    if (display_.isDefault) {
        // After an unload, what comes next may be our output's last block
        // or the new default's monitor, which are what we record: hold it
        // until the lookup tells.
        placing_ = placingTimer_.arm(loop_, context_, placingMicroseconds,
                                     &DefaultOutputFollower::onPlacingTimeout, this);
        followDefault();
        return;
    }
    const Error error =
        pulseError("The recorded output \"" + display_.description + "\" went away", PA_ERR_NOENTITY);
    owner_.followingFailed(error);
}

} // namespace tambrel
