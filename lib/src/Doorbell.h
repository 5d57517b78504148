#pragma once

// A wake-up that one thread rings and another waits for, with a deadline, and which a poll()
// loop can watch: an eventfd on Linux, a condition variable elsewhere (there is no descriptor
// to hand out then). Ringing never blocks and never fails; a ring before the wait is kept.

#include <algorithm>
#include <chrono>
#include <cstdint>

#if defined (__linux__)
 #include <cerrno>
 #include <ctime>
 #include <poll.h>
 #include <sys/eventfd.h>
 #include <unistd.h>
#else
 #include <condition_variable>
 #include <mutex>
#endif

namespace vellumtone
{

class Doorbell
{
public:
    using Clock = std::chrono::steady_clock;

#if defined (__linux__)
    Doorbell() noexcept : fd (::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Doorbell() { if (fd >= 0) ::close (fd); }

    bool isValid() const noexcept { return fd >= 0; }

    /** The descriptor, readable (POLLIN) while rung. */
    int descriptor() const noexcept { return fd; }

    void ring() noexcept
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (fd, &one, sizeof (one));   // only fails when the count is full: rung anyway
    }

    /** Takes back every ring so far. */
    void clear() noexcept
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto taken = ::read (fd, &count, sizeof (count));   // EAGAIN: was not rung
    }

    /** Waits until rung or the deadline (none: Clock::time_point::max()); true if rung. The
        ring is not taken back. The deadline is kept to the nanosecond (ppoll), so that a thread
        that sleeps here between its looks at a bus wakes when the look is due. */
    bool waitUntil (Clock::time_point deadline) noexcept
    {
        for (;;)
        {
            timespec left {};
            timespec* timeout = nullptr;

            if (deadline != Clock::time_point::max())
            {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (deadline - Clock::now()).count();
                if (ns <= 0)
                    return isRung();
                left.tv_sec = (time_t) (ns / 1'000'000'000);
                left.tv_nsec = (long) (ns % 1'000'000'000);
                timeout = &left;
            }

            pollfd p { fd, POLLIN, 0 };
            const int ready = ::ppoll (&p, 1, timeout, nullptr);

            if (ready > 0)
                return true;

            if (ready == 0)
                return false;

            if (errno != EINTR)
                return false;
        }
    }

private:
    bool isRung() const noexcept
    {
        pollfd p { fd, POLLIN, 0 };
        return ::poll (&p, 1, 0) > 0;
    }

    int fd;
#else
    bool isValid() const noexcept { return true; }
    int descriptor() const noexcept { return -1; }

    void ring() noexcept
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            rung = true;
        }
        condition.notify_all();
    }

    void clear() noexcept
    {
        std::lock_guard<std::mutex> lock (mutex);
        rung = false;
    }

    bool waitUntil (Clock::time_point deadline) noexcept
    {
        std::unique_lock<std::mutex> lock (mutex);

        if (deadline == Clock::time_point::max())
            condition.wait (lock, [this] { return rung; });
        else
            condition.wait_until (lock, deadline, [this] { return rung; });

        return rung;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool rung = false;
#endif
};

} // namespace vellumtone
