#pragma once

#include <string>

// A settings folder of the test's own, so no test ever reads or writes the user's real one.

#include "settings/AppSettings.h"

#include <gtest/gtest.h>

namespace vellumtone::test
{

class SettingsFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ctest runs many of these at once, each in its own process: the name must be unique
        // to this process and this test, not merely unused at the moment of asking.
        root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile ("vt_settings_" + juce::String (juce::Time::getHighResolutionTicks()) + "_"
                                  + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        ASSERT_FALSE (root.exists());
        ASSERT_TRUE (root.createDirectory());
        file = root.getChildFile ("Vellumtone").getChildFile ("settings.json");
    }

    void TearDown() override { root.deleteRecursively(); }

    void writeFile (const juce::String& text)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (text, false, false, nullptr));
    }

    juce::String fileText() const { return file.loadFileAsString(); }

    /** The file's bytes exactly (empty if it is missing or unreadable). */
    std::string fileBytes() const
    {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return { static_cast<const char*> (bytes.getData()), bytes.getSize() };
    }

    /** A record on this folder's file with a store of its own, loaded from whatever is there. */
    std::unique_ptr<AppSettings> loaded()
    {
        auto settings = std::make_unique<AppSettings> (file, store);
        settings->load();
        return settings;
    }

    juce::File root, file;
    ShortcutStore store;
};

} // namespace vellumtone::test
