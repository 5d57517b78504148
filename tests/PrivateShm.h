#pragma once

// A /dev/shm of the test's own. On Linux shared-memory names are machine-wide, so a test that
// loads the real plug-in (which maps the real "VellumtoneVoiceBus_A".."_H") or runs the tools
// on real bus names would touch the segments of a user's running session. Inside a private
// mount namespace with a fresh tmpfs on /dev/shm those names are the test's alone, and the
// tmpfs can be made small to see how everything behaves when /dev/shm is full.

#include <functional>
#include <string>

namespace vellumtone::test
{

/** Moves this process, and every process it starts from now on, into a mount namespace of
    its own with an empty tmpfs on /dev/shm (mount options such as "size=64k"). Needs root, or
    unprivileged user namespaces. Must be called while the process has a single thread.
    Returns false, with the reason in whyNot, when it cannot be done; nothing is changed then. */
bool enterPrivateShm (const char* tmpfsOptions, std::string* whyNot = nullptr);

/** For a test program's main(), after InitGoogleTest and before anything starts a thread:
    enters a private /dev/shm and points XDG_CONFIG_HOME at a fresh folder of the program's
    own (removed at exit), so that neither the user's voice buses nor their settings.json are
    touched, however the program is run. Where no private /dev/shm can be made, running the
    tests would touch the machine's real buses: the program prints why and exits with 77,
    which ctest reports as a skip (SKIP_RETURN_CODE). Listing the tests needs neither. */
void isolateFromTheUserOrSkipAll();

/** Points XDG_CONFIG_HOME at a fresh folder of this process's own, removed at exit. */
void usePrivateSettingsFolder();

struct ChildOutcome
{
    bool skipped = false;     // no private namespace could be made; whyNot says why
    bool hung = false;        // no answer within the time allowed: the child was killed
    int signal = 0;           // the signal that killed the child, 0 if it exited
    std::string failure;      // what body reported; empty when it succeeded
    std::string whyNot;

    bool ok() const { return ! skipped && ! hung && signal == 0 && failure.empty(); }
};

/** Runs body in a forked child inside a private /dev/shm mounted with tmpfsOptions. body
    returns an empty string for success or a description of what went wrong. With a
    timeoutSeconds above 0, a child that has not answered by then is killed and reported as
    hung, so that a call that blocks for ever fails the test instead of stopping it. */
ChildOutcome runInPrivateShm (const char* tmpfsOptions, const std::function<std::string()>& body,
                              double timeoutSeconds = 0.0);

/** Formats an outcome for a test failure message. */
std::string describe (const ChildOutcome&);

} // namespace vellumtone::test

// In a gtest body: skips when no namespace could be made, fails on a signal or a failure.
// More can be streamed into it, as into EXPECT_TRUE.
#define VT_EXPECT_CHILD_OK(outcome)                                                   \
    if (const auto vtOutcome = (outcome); vtOutcome.skipped)                           \
        GTEST_SKIP() << "no private /dev/shm: " << vtOutcome.whyNot;                   \
    else                                                                               \
        EXPECT_TRUE (vtOutcome.ok()) << ::vellumtone::test::describe (vtOutcome) << " "
