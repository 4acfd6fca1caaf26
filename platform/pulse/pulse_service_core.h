// What the capture service and its streams share: the loop, the connection
// of the moment and the thread on which completions and reports run.
#pragma once

#include "platform/serial_queue.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_loop.h"

#include <memory>

namespace tambrel {

class PulseServiceCore {
public:
    // nullptr when libpulse could not start its thread.
    static std::shared_ptr<PulseServiceCore> create();
    ~PulseServiceCore();
    PulseServiceCore(const PulseServiceCore&) = delete;
    PulseServiceCore& operator=(const PulseServiceCore&) = delete;

    const PulseLoop& loop() const { return *loop_; }
    // Loop lock held. The live connection; a new one after the last failed.
    std::shared_ptr<PulseConnection> connection();
    // Completions and reports run here: never on the loop thread, so they
    // may call back into the service.
    const std::shared_ptr<SerialQueue>& callbackQueue() const { return callbacks_; }

private:
    PulseServiceCore(std::unique_ptr<PulseLoop> loop);

    const std::unique_ptr<PulseLoop> loop_; // outlives everything below
    const std::shared_ptr<SerialQueue> callbacks_;
    std::shared_ptr<PulseConnection> connection_; // loop lock
};

} // namespace tambrel
