// A peaks-only reader on the monitor of every output we may move to
// (PulseAudio itself only).
//
// A desktop output renders as far ahead as its lowest-latency reader or
// player allows: 2 s with ordinary players. When a player moves onto it, the
// output renders that much of the player at once, and its monitor hands that
// render only to the readers already there; a recording that follows the
// player a moment later never gets it. With one of these readers on it, the
// output renders only some 20 ms ahead, so a switch or an unload onto it
// loses no more than a reader that was there all along.
//
// Each reader asks the server for one peak every 40 ms (4 bytes), never
// keeps an idle output from suspending and is never moved. One per stream,
// driven by it under the loop lock.
#pragma once

#include "platform/media_services.h"
#include "platform/pulse/output_list_query.h"

#include <pulse/context.h>
#include <pulse/stream.h>

#include <map>
#include <memory>
#include <string>

namespace tambrel {

class StandbyReaders {
public:
    StandbyReaders() = default;
    ~StandbyReaders() { release(); }
    StandbyReaders(const StandbyReaders&) = delete;
    StandbyReaders& operator=(const StandbyReaders&) = delete;

    // Loop lock held for all below. Lists the outputs and keeps a reader on
    // every monitor, but for `recorded` until the recording has moved: a new
    // one where one is missing, none on an output that has gone. Replaces a
    // listing under way.
    void refresh(pa_context* context, std::string recorded);
    // The recording has moved: from now on the output it records keeps its
    // reader too. Taken away, the output would render a whole fragment
    // ahead from then on, and the next move's first report would measure
    // what the old output handed over ahead of playing against a count
    // taken while it rendered only a little ahead: some 130 ms too much
    // at such a move, taken out of the file.
    // Lists nothing itself: the refresh that follows the move does.
    void moved() { moved_ = true; }
    // No reader is left, and no listing.
    void release();

private:
    struct StreamRelease {
        void operator()(pa_stream* stream) const;
    };
    using Reader = std::unique_ptr<pa_stream, StreamRelease>;

    void settle(pa_context* context, const std::vector<Display>& outputs);
    static void onRead(pa_stream* stream, std::size_t bytes, void* userdata);

    OutputListQuery query_;
    std::string recorded_;                  // the monitor the stream records
    bool moved_ = false;                    // the recording has moved: recorded_ keeps its reader
    std::map<std::string, Reader> readers_; // by monitor
};

} // namespace tambrel
