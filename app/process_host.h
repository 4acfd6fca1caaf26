// The session's host in this process: the console lines and the real exit.
#pragma once

#include "capture/session_host.h"

namespace tambrel {

// efprint, oprint and an immediate process exit.
SessionHost processSessionHost();

} // namespace tambrel
