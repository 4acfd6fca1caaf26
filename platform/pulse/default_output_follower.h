// Following the default output: when the server says something changed,
// look up the default and move the recording onto its monitor; keep out of
// the session whatever the server moved us onto unasked (quarantine) until
// we are back on an output's monitor; retry refused moves with back-off.
//
// One per stream, driven by it under the loop lock; the timers, the lookup
// and the moves are its own, cancelled by release() (and the destructor).
#pragma once

#include "platform/media_services.h"
#include "platform/pulse/fresh_output_lookup.h"
#include "platform/pulse/output_list_query.h"
#include "platform/pulse/pulse_loop.h"

#include <pulse/context.h>
#include <pulse/stream.h>

#include <string>

namespace tambrel {

class DefaultOutputFollower {
public:
    // The stream that follows. Each call comes with the loop lock held.
    class Owner {
    public:
        // Whether the capture is under way (running or stopping).
        virtual bool recording() const = 0;
        // The capture ends with this: the output went away with nothing to
        // follow, or a timer could not be armed. Releases the follower,
        // perhaps from inside its own callback.
        virtual void followingFailed(Error error) = 0;
        // Reading held for an unasked move may go on: read what waits.
        virtual void placed() = 0;

    protected:
        ~Owner() = default;
    };

    // `display` is the output the stream was made for.
    DefaultOutputFollower(Owner& owner, const PulseLoop& loop, Display display);
    ~DefaultOutputFollower() { release(); }
    DefaultOutputFollower(const DefaultOutputFollower&) = delete;
    DefaultOutputFollower& operator=(const DefaultOutputFollower&) = delete;

    // Loop lock held for all below. The stream to move, until release().
    void attach(pa_stream* record, pa_context* context);
    // The monitor we mean to record.
    const std::string& expectedSource() const { return expectedSource_; }
    // Recording a source we did not choose: nothing from it reaches the session.
    bool quarantined() const { return quarantined_; }
    // Moved unasked: reading waits for the lookup that says whether we are on
    // the default's monitor (keep what came) or not (silence), or a deadline.
    bool placing() const { return placing_; }
    // Looks up the default and moves onto its monitor if we are elsewhere.
    void followDefault();
    // The server announced a change of its outputs.
    void serverChanged();
    // What we record has been silent for a while (QuietWatch): the player
    // may have moved to a new default that our connection never heard of.
    // True when a look began; false while a lookup or a move of ours is
    // under way (ask again later).
    bool quiet();
    // The server moved the stream (after the stream has rebased its clock).
    void moved();
    void release();

private:
    void lookOwn();
    void lookFresh();
    void settle(Result<std::vector<Display>> outputs);
    void followAnswered(Result<std::vector<Display>> outputs);
    static void onPlacingTimeout(void* self);
    void moveTo(const std::string& source);
    static void onMoveDone(pa_context* context, int success, void* self);
    void followFailed();
    static void onFollowRetry(void* self);
    void scheduleRecheck();
    static void onRecheck(void* self);

    Owner& owner_;
    const PulseLoop& loop_;
    const Display display_;

    // Everything below: loop lock.
    pa_stream* record_ = nullptr; // the stream's, while attached
    pa_context* context_ = nullptr;
    std::string expectedSource_; // the monitor we mean to record
    bool quarantined_ = false;   // recording a source we did not choose
    bool placing_ = false;       // see placing()
    bool moving_ = false;        // a move of ours awaits the server's answer
    std::string placedOn_;       // where the server last moved us unasked
    std::string movedOff_;       // what we recorded before that move
    int followFailures_ = 0;     // in a row; sets the back-off of the next try
    int rechecks_ = 0;           // since the last server event; bounds the re-checks
    // A new client saw a default our connection had not told us of: every
    // later lookup goes through a new connection too.
    bool ownViewBehind_ = false;
    OutputListQuery query_;
    FreshOutputLookup fresh_;
    OperationSet operations_;
    LoopTimer recheckTimer_;
    LoopTimer retryTimer_;
    LoopTimer placingTimer_;
};

} // namespace tambrel
