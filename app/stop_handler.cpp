#include "app/process.h"

namespace tambrel {

void runStopHandler(const StopActions& actions)
{
    // The watchdog first, then the stop request: nothing the stop does, not
    // even a call that never returns, can keep the watchdog from being
    // armed. The 5 s still run from the request, give or take the arming.
    // With no stream the completion exits at once.
    actions.scheduleWatchdog([exit = actions.exit] { exit(0); });
    actions.stopSession([exit = actions.exit] { exit(0); });
}

} // namespace tambrel
