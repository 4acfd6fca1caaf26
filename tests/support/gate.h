// A gate a test holds another thread at: a thread that passes while it is
// shut waits there until it opens. For stalling a queue or a writer thread
// at a moment of the test's choosing, for as long as the test needs.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tambrel::testing {

class Gate {
public:
    // Returns at once while open; waits while shut. From any thread.
    void pass();
    void shut();
    void open();
    // Threads waiting at the gate now.
    int waiting() const;

private:
    mutable std::mutex mutex_; // guards open_ and waiting_
    std::condition_variable opened_;
    bool open_ = true;
    int waiting_ = 0;
};

} // namespace tambrel::testing
