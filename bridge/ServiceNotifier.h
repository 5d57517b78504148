#pragma once

// What the service manager hears from `voicebus bridge` when systemd runs it as a unit
// (Type=notify, WatchdogSec=): that it is bridging, that its feeding thread still goes round,
// and that it is stopping. Through libsystemd's sd_notify, which does nothing where
// $NOTIFY_SOCKET is unset (the bridge run by hand). Each message is a system call: the feeding
// thread's, never a server's real-time callback.

#include <chrono>

namespace vellumtone
{

class ServiceNotifier
{
public:
    /** Reads the watchdog's interval, if the unit asks for one. */
    ServiceNotifier();

    /** The first session is bridging (READY=1, once). */
    void ready();

    /** The feeding thread went round its loop: WATCHDOG=1, four times per interval at most, so
        that a thread held up for most of one is still in time. A thread that stops going round
        (stuck on its server or the bus) stops them, and systemd restarts the bridge. */
    void alive();

    /** Ending on request (STOPPING=1). */
    void stopping();

private:
    using Clock = std::chrono::steady_clock;

    Clock::duration every {};   // zero: no watchdog asked for
    Clock::time_point next {};
    bool readySent = false;
};

} // namespace vellumtone
