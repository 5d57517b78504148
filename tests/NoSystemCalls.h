#pragma once

// Proving that a piece of real-time code makes no system call: it runs in a forked child under
// seccomp's strict mode, where any system call but read, write and exit kills the process.

#include <gtest/gtest.h>

#include <type_traits>

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumtone::test
{

/** Runs prepare() normally, then body() under strict mode, in a child process. Fails when the
    child was killed (a system call in body) or did not finish, or when body returns false
    (its own check of what it did). */
template <typename Prepare, typename Body>
::testing::AssertionResult makesNoSystemCall (Prepare&& prepare, Body&& body)
{
    int pipeFds[2];
    if (::pipe (pipeFds) != 0)
        return ::testing::AssertionFailure() << "pipe failed";

    const pid_t child = ::fork();
    if (child < 0)
        return ::testing::AssertionFailure() << "fork failed";

    if (child == 0)
    {
        ::close (pipeFds[0]);
        prepare();

        if (::prctl (PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0)
            ::_exit (3);

        bool passed = true;
        if constexpr (std::is_same_v<decltype (body()), bool>)
            passed = body();
        else
            body();
        const char ok = passed ? 'k' : 'f';
        (void) ::write (pipeFds[1], &ok, 1);
        ::syscall (SYS_exit, 0);   // exit_group is not allowed in strict mode
    }

    ::close (pipeFds[1]);
    int status = 0;
    ::waitpid (child, &status, 0);
    char answer = 0;
    const auto got = ::read (pipeFds[0], &answer, 1);
    ::close (pipeFds[0]);

    if (WIFSIGNALED (status))
        return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG (status) << ": a system call on the real-time path";

    if (got == 1 && answer == 'f')
        return ::testing::AssertionFailure() << "the body's own check failed";

    if (got != 1 || answer != 'k')
        return ::testing::AssertionFailure() << "the child did not finish (exit status " << WEXITSTATUS (status) << ")";

    return ::testing::AssertionSuccess();
}

} // namespace vellumtone::test
