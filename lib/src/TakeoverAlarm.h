#pragma once

// The reader's watcher thread sleeps on this while the application's own waiting thread makes
// the looks at the bus. A thread that leaves voicebus_wait sets the alarm to just after the
// next look it would have made; should nobody make that look (the application went off to do
// other work, or reads without waiting), the alarm ends the watcher's sleep and the watcher
// looks from then on. Setting it again moves it on without waking the sleeper, so that an
// application that waits again in time never wakes the watcher: a timerfd on Linux, re-armed
// by one system call. Elsewhere a condition variable, whose sleeper wakes at each setting and
// sleeps on to the alarm's moment.
//
// Times are ns on CLOCK_MONOTONIC (steady_clock).

#include <algorithm>
#include <chrono>
#include <cstdint>

#if defined (__linux__)
 #include <ctime>
 #include <poll.h>
 #include <sys/timerfd.h>
 #include <unistd.h>
#else
 #include <condition_variable>
 #include <limits>
 #include <mutex>
#endif

namespace vellumtone
{

class TakeoverAlarm
{
public:
#if defined (__linux__)
    TakeoverAlarm() noexcept : fd (::timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}
    ~TakeoverAlarm() { if (fd >= 0) ::close (fd); }

    bool isValid() const noexcept { return fd >= 0; }

    /** Rings at `at` (at once if it is past), replacing any earlier setting. Any thread. */
    void set (std::int64_t at) noexcept
    {
        itimerspec when {};
        when.it_value.tv_sec = (time_t) (at / 1'000'000'000);
        when.it_value.tv_nsec = (long) (at % 1'000'000'000);

        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;   // zero would disarm it

        ::timerfd_settime (fd, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    /** Sleeps until `deadline` or until the alarm rings, whichever is first; an alarm that rang
        is taken back. True if it rang. The sleeper's thread only. */
    bool sleepUntil (std::int64_t deadline) noexcept
    {
        const auto now = nowNs();
        const auto ns = deadline > now ? deadline - now : 0;
        const timespec left { (time_t) (ns / 1'000'000'000), (long) (ns % 1'000'000'000) };
        pollfd p { fd, POLLIN, 0 };

        if (::ppoll (&p, 1, &left, nullptr) <= 0)
            return false;

        std::uint64_t expirations = 0;
        [[maybe_unused]] const auto taken = ::read (fd, &expirations, sizeof (expirations));
        return true;
    }

private:
    static std::int64_t nowNs() noexcept
    {
        timespec ts {};
        ::clock_gettime (CLOCK_MONOTONIC, &ts);
        return (std::int64_t) ts.tv_sec * 1'000'000'000 + ts.tv_nsec;
    }

    int fd;
#else
    bool isValid() const noexcept { return true; }

    void set (std::int64_t at) noexcept
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            alarmAt = at;
        }
        condition.notify_all();
    }

    bool sleepUntil (std::int64_t deadline) noexcept
    {
        std::unique_lock<std::mutex> lock (mutex);

        for (;;)
        {
            const auto now = std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now().time_since_epoch()).count();

            if (now >= alarmAt)
            {
                alarmAt = never;
                return true;
            }

            if (now >= deadline)
                return false;

            condition.wait_until (lock, Clock::time_point (std::chrono::nanoseconds (std::min (deadline, alarmAt))));
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

    std::mutex mutex;
    std::condition_variable condition;
    std::int64_t alarmAt = never;
#endif
};

} // namespace vellumtone
