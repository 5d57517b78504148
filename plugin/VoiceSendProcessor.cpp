#include "VoiceSendProcessor.h"

#include "MonoMix.h"
#include "TrimGain.h"
#include "editor/VoiceSendEditor.h"
#include "voicebus/VoiceBusFormat.h"

#include <algorithm>
#include <cmath>

namespace vellumtone
{

VoiceSendProcessor::VoiceSendProcessor (std::string busNamePrefix)
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      voiceBus (std::move (busNamePrefix))
{
    // Bus A is mapped before any audio arrives, so a receiver sees the segment as soon as the
    // plug-in is inserted (a failed open leaves the instance without sending until a retry
    // succeeds).
    voiceBus.open (0);

    // Timers run only where JUCE's message loop does (every host's wrapper makes one first).
    // Without it there are no retries, and no timer thread is made that nothing would run.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        busRetry.start();
}

VoiceSendProcessor::~VoiceSendProcessor()
{
    // No retry may open the bus again once it is closed here. A host may destroy the
    // processor off JUCE's message thread, where stopping the timer does not wait for a
    // callback in progress: the lock does.
    busRetry.stop();
    const std::lock_guard<std::mutex> opening (busOpening);
    monoScratch.setSize (0, 0);
    voiceBus.close();
}

int VoiceSendProcessor::copyFadeLength (double rate) noexcept
{
    // A rate no host runs at (NaN, 0, negative, absurdly high) gets the fade of the default rate.
    const double known = knownSampleRate (rate);
    const double usable = known > 0.0 ? known : 44100.0;
    return std::max (1, static_cast<int> (std::lround (usable * copyFadeSeconds)));
}

const juce::String VoiceSendProcessor::getName() const { return "Vellumtone Audio Send"; }

void VoiceSendProcessor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    sampleRate = newSampleRate;
    fadeLength = copyFadeLength (newSampleRate);
    // Twice the announced size (and never less than 128): some hosts send blocks a little
    // larger than they announce, and those must not allocate on the audio thread. The size is
    // clamped before it is doubled, since longer blocks are sent in pieces anyway.
    monoScratch.setSize (1, 2 * std::clamp (maximumExpectedSamplesPerBlock, 64, maxAnnouncedBlock));
}

void VoiceSendProcessor::releaseResources() {}

void VoiceSendProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    const int capacity = monoScratch.getNumSamples();

    if (numSamples < 1 || numChannels < 1 || capacity < 1)
        return;

    // The host's buffer is only read: the track's audio leaves exactly as it came.
    const float* const* input = buffer.getArrayOfReadPointers();
    float* const mono = monoScratch.getWritePointer (0);

    // The trim is read once per block; within about 0.0087 dB of unity it costs nothing. A
    // gain no float holds sends silence, never infinity.
    float gain = trimGain (gainDb.load());

    if (! std::isfinite (gain))
        gain = 0.0f;

    const float blockGain = std::abs (gain - 1.0f) > 0.001f ? gain : 1.0f;

    // A changed trim moves in a straight line across the block from where the previous block
    // left it: a step would be a click in the copy, and dragging the knob a zipper. A steady
    // trim takes the plain path, so its copy is exactly (L + R) / 2 * gain.
    const float startGain = gainKnown ? lastBlockGain : blockGain;
    const bool ramp = startGain != blockGain;
    lastBlockGain = blockGain;
    gainKnown = true;

    const bool sending = sendEnabled.load();
    float peak = 0.0f;

    // A block longer than the host announced goes out in pieces the scratch holds: still one
    // pass, no allocation, and the receiver gets every sample.
    for (int first = 0; first < numSamples; first += capacity)
    {
        const int n = std::min (capacity, numSamples - first);
        const float piecePeak = ramp ? (mixToMono (input, numChannels, first, n, 1.0f, false, mono),
                                        rampGain (mono, first, n, numSamples, startGain, blockGain))
                                     : mixToMono (input, numChannels, first, n, blockGain, blockGain != 1.0f, mono);
        peak = std::max (peak, piecePeak);

        // The meter reads the copy before the send fades it: it shows what the track gives.
        voiceBus.sendBlock (mono, n, sampleRate, sending, fadeLength);
    }

    lastPeak.store (peak, std::memory_order_relaxed);
}

double VoiceSendProcessor::getTailLengthSeconds() const { return 0.0; }
bool VoiceSendProcessor::acceptsMidi() const { return false; }
bool VoiceSendProcessor::producesMidi() const { return false; }
juce::AudioProcessorEditor* VoiceSendProcessor::createEditor() { return new VoiceSendEditor (*this); }
bool VoiceSendProcessor::hasEditor() const { return true; }
int VoiceSendProcessor::getNumPrograms() { return 1; }
int VoiceSendProcessor::getCurrentProgram() { return 0; }
void VoiceSendProcessor::setCurrentProgram (int) {}
// Hosts list the one program in their preset menus, and validators reject a program without a name.
const juce::String VoiceSendProcessor::getProgramName (int) { return "Default"; }
void VoiceSendProcessor::changeProgramName (int, const juce::String&) {}

bool VoiceSendProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    if (in.isDisabled() || out.isDisabled() || in != out)
        return false;

    return in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
}

void VoiceSendProcessor::selectBus (int bus)
{
    const int clamped = juce::jlimit (0, kNumVoiceBuses - 1, bus);
    const std::lock_guard<std::mutex> opening (busOpening);

    if (clamped == busIndex)
    {
        reopenBusIfLostLocked();
        return;
    }

    busIndex = clamped;
    voiceBus.open (clamped);
}

bool VoiceSendProcessor::reopenBusIfLost()
{
    const std::lock_guard<std::mutex> opening (busOpening);
    return reopenBusIfLostLocked();
}

bool VoiceSendProcessor::reopenBusIfLostLocked()
{
    // A bus whose segment was removed or replaced under us (POSIX names outlive their holders,
    // and `voicebus remove` does just that) is opened afresh, as is one whose open failed.
    if (voiceBus.isOpen() && voiceBus.mapsItsNamedSegment())
        return true;

    return voiceBus.open (busIndex);
}

void VoiceSendProcessor::retryBusFromTimer()
{
    // The message thread never waits here for an open in progress elsewhere: the next tick
    // looks again.
    const std::unique_lock<std::mutex> opening (busOpening, std::try_to_lock);

    if (opening.owns_lock())
    {
        // A bus left behind by a switch is unmapped here once its fade-out is over, also while
        // no window polls the link.
        voiceBus.releaseRetired();
        reopenBusIfLostLocked();
    }
}

} // namespace vellumtone

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new vellumtone::VoiceSendProcessor();
}
