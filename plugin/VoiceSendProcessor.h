#pragma once

#include "voicebus/VoiceBus.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <mutex>
#include <string>

namespace vellumtone
{

/** The object the host talks to. Audio passes through untouched; a trimmed mono copy of each
    block goes to the chosen voice bus while sending is on. The three user settings reach the
    host only through the state blob: there are no host parameters. */
class VoiceSendProcessor : public juce::AudioProcessor
{
public:
    /** busNamePrefix is the segment name contract; tests give their own to stay off real buses. */
    explicit VoiceSendProcessor (std::string busNamePrefix = kVoiceBusNamePrefix);
    ~VoiceSendProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    /** Switches the voice bus (clamped to 0..7). Re-selecting the mapped bus does nothing;
        re-selecting a bus whose mapping failed, or whose segment was removed or replaced
        under us, opens it afresh. Message thread only. */
    void selectBus (int bus);

    /** Opens the chosen bus afresh where it is closed (its open failed: a full /dev/shm, a name
        another user or another program holds) or no longer maps its named segment (removed or
        replaced under us); otherwise does nothing. A timer calls it every busRetryMs on the
        message thread, so a bus comes back by itself once the cause is gone; never called on
        the audio thread. Returns whether the chosen bus is open afterwards. */
    bool reopenBusIfLost();

    /** How often reopenBusIfLost runs by itself. */
    static constexpr int busRetryMs = 2000;

    int getBusIndex() const noexcept { return busIndex; }
    VoiceBus& getVoiceBus() noexcept { return voiceBus; }
    const VoiceBus& getVoiceBus() const noexcept { return voiceBus; }
    float getLastPeak() const noexcept { return lastPeak.load (std::memory_order_relaxed); }

    /** Written by the editor and state restore on the message thread, read once per block. */
    std::atomic<bool> sendEnabled { true };
    std::atomic<float> gainDb { 0.0f };

    /** prepareToPlay sizes the scratch for at most this block (twice it); longer blocks are
        mixed and sent in pieces. */
    static constexpr int maxAnnouncedBlock = 1 << 16;

    /** How long the sent copy takes to fade out and in where sending stops or starts and
        across a bus switch. A copy cut mid-waveform is a click on the receiver's side; 5 ms
        of linear fade turns the cut into an edge too short to hear as a fade, so a switch
        still sounds instant, and long enough that its splatter sits well below the signal. */
    static constexpr double copyFadeSeconds = 0.005;

    /** The fade's length in samples at a rate (at least 1). */
    static int copyFadeLength (double sampleRate) noexcept;

private:
    /** Runs reopenBusIfLost on the message thread while the processor lives. */
    class BusRetryTimer : private juce::Timer
    {
    public:
        explicit BusRetryTimer (VoiceSendProcessor& p) : processor (p) {}
        ~BusRetryTimer() override { stop(); }
        void start() { startTimer (busRetryMs); }
        void stop() { stopTimer(); }

    private:
        void timerCallback() override { processor.retryBusFromTimer(); }
        VoiceSendProcessor& processor;
    };

    VoiceBus voiceBus;
    int busIndex = 0;
    double sampleRate = 44100.0;
    juce::AudioBuffer<float> monoScratch;
    std::atomic<float> lastPeak { 0.0f };
    int fadeLength = copyFadeLength (44100.0);

    // Audio thread only: the trim gain the previous block ended on, once there was one.
    float lastBlockGain = 1.0f;
    bool gainKnown = false;

    // Held while the bus is opened or closed. Only the message side takes it: on Linux a host
    // may call selectBus (state restore) on its own thread while JUCE's timers run on the
    // plug-in's message thread, and VoiceBus::open must not run on both at once.
    std::mutex busOpening;
    BusRetryTimer busRetry { *this };

    bool reopenBusIfLostLocked();
    void retryBusFromTimer();

    static_assert (std::atomic<bool>::is_always_lock_free);
    static_assert (std::atomic<float>::is_always_lock_free);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VoiceSendProcessor)
};

} // namespace vellumtone
