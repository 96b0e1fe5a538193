// Worker threads kept for the process: started at the first launch that
// wants them, shared by every launch, from any number of host threads.
#pragma once

namespace simcuda::ptx {

// Work a launch shares out: work() takes pieces until none are left, so that
// any number of threads may run it at once, or late, or not at all.
class SharedWork {
public:
    virtual void work() noexcept = 0;
    // Stop taking pieces soon, from any thread: the process is ending.
    virtual void cancel() noexcept = 0;
    // Whether pieces are left for another thread to take (a hint, from any thread).
    virtual bool pieces_left() const noexcept = 0;

protected:
    ~SharedWork() = default;
};

// Runs work.work() on the calling thread and on up to `helpers` pool threads
// at once; returns when every call of it has returned. The caller always
// takes part, so a launch finishes even when every pool thread is busy.
void run_shared(SharedWork& work, unsigned helpers);

// Threads the pool has started so far (tests: the pool is kept, not remade).
unsigned pool_threads();

} // namespace simcuda::ptx
