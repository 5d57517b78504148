#include "PrivateShm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumtone::test
{
namespace
{
    struct SkipAll : ::testing::Environment
    {
        explicit SkipAll (std::string r) : reason (std::move (r)) {}
        void SetUp() override { GTEST_SKIP() << "these tests need a private /dev/shm (" << reason << ")"; }
        std::string reason;
    };
}

void enterPrivateShmOrSkipAll()
{
    std::string whyNot;

    if (! enterPrivateShm ("size=512m,mode=1777", &whyNot))
        ::testing::AddGlobalTestEnvironment (new SkipAll (whyNot));
}

ChildOutcome runInPrivateShm (const char* tmpfsOptions, const std::function<std::string()>& body)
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

    for (ssize_t n; (n = ::read (channel[0], buffer, sizeof (buffer))) > 0;)
        message.append (buffer, (size_t) n);

    ::close (channel[0]);
    int status = 0;
    ::waitpid (pid, &status, 0);

    if (WIFSIGNALED (status))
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
