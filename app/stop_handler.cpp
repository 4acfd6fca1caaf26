#include "app/process.h"

namespace tambrel {

void runStopHandler(const StopActions& actions)
{
    // The stop request first, then the watchdog, so the 5 s run from just
    // after the request. With no stream the completion has already exited.
    actions.stopSession([exit = actions.exit] { exit(0); });
    actions.scheduleWatchdog([exit = actions.exit] { exit(0); });
}

} // namespace tambrel
