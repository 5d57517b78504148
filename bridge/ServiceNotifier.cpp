/*
 * Sends systemd the bridge's state, pacing the keep-alives by a watchdog interval read once at
 * construction.
 */
#include "ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace vellumtone
{

ServiceNotifier::ServiceNotifier()
{
    std::uint64_t usec = 0;

    // A 20 s watchdog gives 5 s between messages; the 0 leaves the environment variables set for
    // later calls.
    if (sd_watchdog_enabled (0, &usec) > 0 && usec > 0)
        every = std::chrono::duration_cast<Clock::duration> (std::chrono::microseconds (usec / 4));
}

void ServiceNotifier::ready()
{
    if (readySent)
        return;

    readySent = true;
    sd_notify (0, "READY=1");
}

void ServiceNotifier::alive()
{
    if (every == Clock::duration::zero())
        return;

    if (const auto now = Clock::now(); now >= next)
    {
        // Counted from now, so a late round sends one message, not a burst.
        next = now + every;
        sd_notify (0, "WATCHDOG=1");
    }
}

void ServiceNotifier::stopping()
{
    sd_notify (0, "STOPPING=1");
}

} // namespace vellumtone
