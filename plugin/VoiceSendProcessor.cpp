#include "VoiceSendProcessor.h"

#include "MonoMix.h"
#include "editor/VoiceSendEditor.h"

#include <algorithm>

namespace vellumtone
{

VoiceSendProcessor::VoiceSendProcessor (std::string busNamePrefix)
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      voiceBus (std::move (busNamePrefix))
{
    // Bus A is mapped before any audio arrives, so a receiver sees the segment as soon as the
    // plug-in is inserted (a failed open simply leaves the instance without sending).
    voiceBus.open (0);
}

VoiceSendProcessor::~VoiceSendProcessor()
{
    monoScratch.setSize (0, 0);
    voiceBus.close();
}

const juce::String VoiceSendProcessor::getName() const { return "Vellumtone Audio Send"; }

void VoiceSendProcessor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    sampleRate = newSampleRate;
    // Twice the announced size (and never less than 128): some hosts send blocks a little
    // larger than they announce, and those must not allocate on the audio thread.
    monoScratch.setSize (1, 2 * std::max (64, maximumExpectedSamplesPerBlock));
}

void VoiceSendProcessor::releaseResources() {}

void VoiceSendProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();

    if (numSamples < 1 || numChannels < 1 || numSamples > monoScratch.getNumSamples())
        return;

    // The host's buffer is only read: the track's audio leaves exactly as it came.
    const auto& input = buffer;
    float* const mono = monoScratch.getWritePointer (0);

    // The trim is read once per block; within about 0.0087 dB of unity it costs nothing.
    const float gain = juce::Decibels::decibelsToGain (gainDb.load());
    const bool applyGain = std::abs (gain - 1.0f) > 0.001f;

    const float peak = mixToMono (input.getArrayOfReadPointers(), numChannels, numSamples, gain, applyGain, mono);
    lastPeak.store (peak, std::memory_order_relaxed);

    if (voiceBus.isOpen() && sendEnabled.load())
        voiceBus.writeBlock (mono, numSamples, sampleRate);
}

double VoiceSendProcessor::getTailLengthSeconds() const { return 0.0; }
bool VoiceSendProcessor::acceptsMidi() const { return false; }
bool VoiceSendProcessor::producesMidi() const { return false; }
juce::AudioProcessorEditor* VoiceSendProcessor::createEditor() { return new VoiceSendEditor (*this); }
bool VoiceSendProcessor::hasEditor() const { return true; }
int VoiceSendProcessor::getNumPrograms() { return 1; }
int VoiceSendProcessor::getCurrentProgram() { return 0; }
void VoiceSendProcessor::setCurrentProgram (int) {}
const juce::String VoiceSendProcessor::getProgramName (int) { return {}; }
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

    if (clamped == busIndex && voiceBus.isOpen())
        return;

    busIndex = clamped;
    voiceBus.open (clamped);
}

} // namespace vellumtone

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new vellumtone::VoiceSendProcessor();
}
