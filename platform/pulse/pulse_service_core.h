// What the capture service and its streams share: the loop, the connection
// of the moment and the thread on which completions and reports run.
#pragma once

#include "platform/serial_queue.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_loop.h"

#include <functional>
#include <memory>

namespace tambrel {

class PulseServiceCore {
public:
    // The error when libpulse could not start its thread.
    // The gates let a test inject faults (see PulseFaults); empty for the product.
    static Result<std::shared_ptr<PulseServiceCore>> create(PulseLoop::TimerGate timerGate = {},
                                                            std::function<bool()> readGate = {});
    ~PulseServiceCore();
    PulseServiceCore(const PulseServiceCore&) = delete;
    PulseServiceCore& operator=(const PulseServiceCore&) = delete;

    const PulseLoop& loop() const { return *loop_; }
    // Loop lock held. The live connection; a new one after the last failed.
    std::shared_ptr<PulseConnection> connection();
    // Completions and reports run here: never on the loop thread, so they
    // may call back into the service.
    const std::shared_ptr<SerialQueue>& callbackQueue() const { return callbacks_; }
    // Loop lock held. False when a test makes this read of a recording fail.
    bool readAllowed() const { return !readGate_ || readGate_(); }

private:
    PulseServiceCore(std::unique_ptr<PulseLoop> loop, std::function<bool()> readGate);

    const std::unique_ptr<PulseLoop> loop_; // outlives everything below
    const std::shared_ptr<SerialQueue> callbacks_;
    const std::function<bool()> readGate_;        // fixed at creation
    std::shared_ptr<PulseConnection> connection_; // loop lock
};

} // namespace tambrel
