/*
 * Creates the core only once the loop's thread runs, replaces a failed connection at the next
 * request, and takes the loop down last.
 */
#include "platform/pulse/pulse_service_core.h"

namespace tambrel {

Result<std::shared_ptr<PulseServiceCore>> PulseServiceCore::create(PulseLoop::TimerGate timerGate,
                                                                   std::function<bool()> readGate)
{
    auto loop = PulseLoop::start(std::move(timerGate));
    if (!loop) return loop.error();
    return std::shared_ptr<PulseServiceCore>(
        new PulseServiceCore(std::move(loop.value()), std::move(readGate)));
}

PulseServiceCore::PulseServiceCore(std::unique_ptr<PulseLoop> loop, std::function<bool()> readGate)
    : loop_(std::move(loop)),
      callbacks_(SerialQueue::create("org.tambrel.pulse.callbacks")),
      readGate_(std::move(readGate))
{
}

PulseServiceCore::~PulseServiceCore()
{
    // The connection goes under the lock, the loop after it without the lock.
    std::shared_ptr<PulseConnection> connection;
    {
        LoopLock lock(*loop_);
        connection = std::move(connection_);
    }
    // If this was the last reference, ~PulseConnection runs here and takes the lock itself; loop_
    // is destroyed after this body, with that lock released.
    connection.reset();
}

std::shared_ptr<PulseConnection> PulseServiceCore::connection()
{
    // A connection that is still connecting is shared too. Streams that hold the failed one keep
    // it until they let go.
    if (!connection_ || connection_->state() == PulseConnection::State::failed)
        connection_ = std::make_shared<PulseConnection>(*loop_);
    return connection_;
}

} // namespace tambrel
