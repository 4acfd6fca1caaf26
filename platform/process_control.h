// Threads of our own and the end of the process: every thread starts with the
// stop signals blocked, and every exit is immediate.
#pragma once

#include "platform/error.h"

#include <functional>
#include <string>
#include <thread>

namespace tambrel {

// Starts a thread with every signal blocked, so that a routed signal stays
// pending for the main loop's signalfd wherever the kernel would deliver it.
// When no thread can be had the error's description is the reason alone
// ("Resource temporarily unavailable"), for the caller's own clause.
Result<std::thread> startThreadWithSignalsBlocked(std::function<void()> body);

// Names the calling thread (at most 15 characters are kept).
void nameThisThread(const std::string& name);

// Runs the start sequence off the main thread, concurrently with the main
// loop; the handle is not kept. Fails as startThreadWithSignalsBlocked does.
Status launchStartTask(std::function<void()> body);

// Ends the process at once with the status, from whatever thread calls it.
// Destructors and atexit handlers do not run: other threads may still be using
// what they would destroy. Every console line is a completed write(2) by then.
[[noreturn]] void exitProcess(int status);

// For a failure found where no caller can take an error (a queue whose
// thread cannot start): writes "ERROR: " and the reason as one line to
// standard error in a single write(2), then ends the process with status 2.
[[noreturn]] void failProcess(const std::string& reason);

} // namespace tambrel
