// The plug-in's editor opened and closed by a host while audio keeps flowing and the host
// switches the bus under it. Runs under an X server (the test command starts Xvfb for it).

#include "HostedPlugin.h"
#include "PrivateShm.h"
#include "X11Support.h"
#include "plugin/VoiceSendStateFormat.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST (Vst3HostEditor, OpensAndClosesWhileProcessing)
{
    juce::String error;
    auto plugin = vellumtone::loadVst3 (juce::File (VT_VST3_BUNDLE), 48000.0, 256, error);
    ASSERT_NE (plugin, nullptr) << error;
    ASSERT_TRUE (plugin->hasEditor());
    plugin->prepareToPlay (48000.0, 256);

    std::atomic<bool> stop { false }, allUnchanged { true };
    std::thread audio ([&] {
        juce::AudioBuffer<float> input (2, 256), io (2, 256);
        juce::MidiBuffer midi;
        juce::Random random (7);

        while (! stop.load())
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    input.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);

            io.makeCopyOf (input, true);
            plugin->processBlock (io, midi);

            for (int c = 0; c < 2; ++c)
                if (std::memcmp (io.getReadPointer (c), input.getReadPointer (c), 256 * sizeof (float)) != 0)
                    allUnchanged = false;

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    // A hundred opens and closes; the first few linger, the rest are quick, and around each
    // one the host restores a state on another bus (as undo or a preset does).
    for (int round = 0; round < 100; ++round)
    {
        juce::MemoryBlock pluginState;
        juce::AudioProcessor::copyXmlToBinary (vellumtone::VoiceSendState { round % 8, true, 0.0f }.toXml(), pluginState);
        const auto hostState = vellumtone::wrapForHost (pluginState);
        plugin->setStateInformation (hostState.getData(), (int) hostState.getSize());

        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (editor->getWidth(), 320);
        EXPECT_EQ (editor->getHeight(), 190);

        editor->addToDesktop (0);
        editor->setVisible (true);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (round < 3 ? 300 : 20);
        EXPECT_TRUE (editor->isOnDesktop());
        plugin->setStateInformation (hostState.getData(), (int) hostState.getSize());
        editor.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (round < 3 ? 50 : 5);
    }

    stop = true;
    audio.join();
    EXPECT_TRUE (allUnchanged.load());
    plugin->releaseResources();
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    vellumtone::test::isolateFromTheUserOrSkipAll();   // the plug-in maps the real bus names

    if (! vellumtone::internWindowManagerAtoms())
    {
        std::fprintf (stderr, "no X display: run under xvfb-run\n");
        return 1;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
