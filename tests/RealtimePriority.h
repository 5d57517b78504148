#pragma once

// Real-time priority for a test's own threads (a sender paced as a DAW's audio thread is), where
// the machine allows it.

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace vellumtone::test
{

/** Puts the calling thread at SCHED_FIFO priority; false where the machine does not allow it. */
inline bool makeThisThreadRealtime (int priority)
{
    sched_param p {};
    p.sched_priority = priority;
    return ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &p) == 0;
}

/** Whether this process may run threads at real-time priority. */
inline bool realtimeAllowed()
{
    bool allowed = false;
    std::thread ([&allowed] { allowed = makeThisThreadRealtime (1); }).join();
    return allowed;
}

} // namespace vellumtone::test
