#pragma once

// Starting the project's programs (and jackd, zita-njbridge) as separate processes in tests.

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

extern char** environ;

namespace vellumtone::test
{

/** Starts args[0] (looked up in PATH when it has no slash) with stdout and stderr sent to the
    files named, or left as they are where nullptr. Returns the pid, or -1. */
inline pid_t spawnProcess (std::vector<std::string> args, const char* stdoutPath = "/dev/null",
                           const char* stderrPath = "/dev/null")
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);

    if (stdoutPath != nullptr)
        posix_spawn_file_actions_addopen (&actions, 1, stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stderrPath != nullptr)
        posix_spawn_file_actions_addopen (&actions, 2, stderrPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);

    pid_t pid = -1;
    const int rc = ::posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    return rc == 0 ? pid : -1;
}

/** Starts args[0] with stdout to /dev/null and stderr to the file named (a program's log). */
inline pid_t spawnLogged (std::vector<std::string> args, const std::string& errorOutput)
{
    return spawnProcess (std::move (args), "/dev/null", errorOutput.c_str());
}

/** Sends pid the signal and waits for it to end; nothing where pid is not a process's. */
inline void stopProcess (pid_t pid, int signal = SIGTERM)
{
    if (pid > 0)
    {
        ::kill (pid, signal);
        ::waitpid (pid, nullptr, 0);
    }
}

/** Waits for pid; its exit status, or 128 + the signal that ended it. */
inline int exitCodeOf (pid_t pid)
{
    int status = 0;
    ::waitpid (pid, &status, 0);
    return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
}

} // namespace vellumtone::test
