/*
 * Connects the session's output and exit hooks to this process's console functions and
 * exitProcess.
 */
#include "app/process_host.h"

#include "app/console.h"
#include "platform/process_control.h"

namespace tambrel {

SessionHost processSessionHost()
{
    // Filled by position: both writers take the same argument, so swapping them would compile and
    // cross the streams.
    return SessionHost{
        [](std::string_view text) { efprint(text); },
        [](std::string_view text) { oprint(text); },
        [](int status) { exitProcess(status); },
    };
}

} // namespace tambrel
