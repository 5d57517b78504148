// The process-wide record, and what a crash or kill mid-save leaves behind. Its own program,
// since the record is built once per process.

#include "SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vellumtone;
using namespace vellumtone::test;

TEST_F (SettingsFolder, ProcessRecordIsBuiltOnceFromTheXdgFolder)
{
    // Point the store at this test's folder before anything asks for it.
    ASSERT_EQ (::setenv ("XDG_CONFIG_HOME", root.getFullPathName().toRawUTF8(), 1), 0);
    writeFile (R"({"uiScale": 150, "sessionId": "fixed"})");

    auto& first = appSettings();
    EXPECT_EQ (&first, &appSettings());
    EXPECT_EQ (first.location, file);
    EXPECT_EQ (first.sessionId, "fixed");
    EXPECT_EQ (effectiveUiScale(), 150);

    // The companion application changes the scale: this module load doesn't see it.
    writeFile (R"({"uiScale": 200, "sessionId": "fixed"})");
    EXPECT_EQ (effectiveUiScale(), 150);
    EXPECT_EQ (fileText(), R"({"uiScale": 200, "sessionId": "fixed"})") << "a file with a session id is never written";
}

TEST_F (SettingsFolder, AKilledSaveLeavesTheOldFileOrTheNewOneNeverAMix)
{
    // Two complete versions, large enough that a write takes a while.
    auto versionA = std::make_unique<AppSettings> (file, store);
    auto versionB = std::make_unique<AppSettings> (file, store);
    versionA->sessionId = "aaaa";
    versionB->sessionId = "bbbb";
    versionB->uiScale = 190;

    for (int i = 0; i < 3000; ++i)
    {
        versionA->seenNewsIds.add ("news-a-" + juce::String (i));
        versionB->seenNewsIds.add ("news-b-" + juce::String (i * 7));
    }

    const auto textA = versionA->toJsonText(), textB = versionB->toJsonText();
    versionA->save();
    ASSERT_EQ (fileText(), textA);

    std::mt19937 rng (20261212);
    int sawA = 0, sawB = 0;

    for (int round = 0; round < 250; ++round)
    {
        const pid_t child = ::fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            for (;;)
            {
                versionB->save();
                versionA->save();
            }
        }

        std::this_thread::sleep_for (std::chrono::microseconds (rng() % 4000));
        ::kill (child, SIGKILL);
        int status = 0;
        ::waitpid (child, &status, 0);

        const auto text = fileText();
        ASSERT_TRUE (text == textA || text == textB) << "round " << round << ": " << text.length() << " bytes of something else";
        (text == textA ? sawA : sawB)++;
    }

    EXPECT_GT (sawA + sawB, 0);
    std::cout << "survivors: " << sawA << " old, " << sawB << " new\n";
}
