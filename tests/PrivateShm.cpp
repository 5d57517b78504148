#include "PrivateShm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumtone::test
{
namespace
{
    std::string& privateSettingsFolder()
    {
        static std::string folder;
        return folder;
    }

    void removePrivateSettingsFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all (privateSettingsFolder(), ignored);
    }
}

void usePrivateSettingsFolder()
{
    if (! privateSettingsFolder().empty())
        return;

    char pattern[] = "/tmp/vt-test-settings-XXXXXX";

    if (::mkdtemp (pattern) == nullptr)
    {
        std::perror ("mkdtemp");
        std::exit (1);   // running on would read and write the user's settings.json
    }

    privateSettingsFolder() = pattern;
    std::atexit (removePrivateSettingsFolder);
    ::setenv ("XDG_CONFIG_HOME", pattern, 1);
}

void isolateFromTheUserOrSkipAll()
{
    if (GTEST_FLAG_GET (list_tests))
        return;

    std::string whyNot;

    if (! enterPrivateShm ("size=512m,mode=1777", &whyNot))
    {
        std::printf ("SKIPPED: these tests need a private /dev/shm (%s)\n", whyNot.c_str());
        std::fflush (stdout);
        std::exit (77);
    }

    usePrivateSettingsFolder();
}

ChildOutcome runInPrivateShm (const char* tmpfsOptions, const std::function<std::string()>& body, double timeoutSeconds)
{
    int channel[2];
    ChildOutcome outcome;

    if (::pipe (channel) != 0)
    {
        outcome.failure = "pipe failed";
        return outcome;
    }

    const pid_t pid = ::fork();

    if (pid == 0)
    {
        ::close (channel[0]);
        std::string whyNot;
        std::string message;
        int code = 0;

        if (! enterPrivateShm (tmpfsOptions, &whyNot))
        {
            message = whyNot;
            code = 77;
        }
        else
        {
            message = body();
            code = message.empty() ? 0 : 1;
        }

        [[maybe_unused]] auto written = ::write (channel[1], message.data(), message.size());
        ::_exit (code);
    }

    ::close (channel[1]);
    std::string message;
    char buffer[512];
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (timeoutSeconds));

    for (;;)
    {
        // The child's end of the pipe closes when it exits: until then it may still answer.
        if (timeoutSeconds > 0.0)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            pollfd readable { channel[0], POLLIN, 0 };

            if (left <= 0 || ::poll (&readable, 1, (int) left) == 0)
            {
                ::kill (pid, SIGKILL);
                outcome.hung = true;
                break;
            }
        }

        const ssize_t n = ::read (channel[0], buffer, sizeof (buffer));

        if (n > 0)
            message.append (buffer, (size_t) n);
        else if (n == 0 || errno != EINTR)
            break;
    }

    ::close (channel[0]);
    int status = 0;
    ::waitpid (pid, &status, 0);

    if (outcome.hung)
        outcome.failure = "no answer within " + std::to_string (timeoutSeconds) + " s: it hung";
    else if (WIFSIGNALED (status))
        outcome.signal = WTERMSIG (status);
    else if (WEXITSTATUS (status) == 77)
        outcome.skipped = true, outcome.whyNot = message;
    else if (WEXITSTATUS (status) != 0)
        outcome.failure = message.empty() ? "child exited " + std::to_string (WEXITSTATUS (status)) : message;

    return outcome;
}

std::string describe (const ChildOutcome& outcome)
{
    if (outcome.signal != 0)
        return std::string ("killed by signal ") + std::to_string (outcome.signal) + " (" + ::strsignal (outcome.signal) + ")";

    return outcome.failure;
}

} // namespace vellumtone::test
