// What the session needs of the process: its two console lines and its exit.
// The process supplies the real ones (app/process_host.h); tests supply
// recorders. The session reaches the process through this alone.
#pragma once

#include <functional>
#include <string_view>

namespace tambrel {

struct SessionHost {
    std::function<void(std::string_view)> efprint;
    std::function<void(std::string_view)> oprint;
    // Ends the process; a recorder in tests returns, and the caller then
    // behaves as if the process had ended (it does nothing more).
    std::function<void(int)> exit;
};

} // namespace tambrel
