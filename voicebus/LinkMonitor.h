#pragma once

#include "VoiceBus.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace vellumtone
{

/** One poll's answer: the status line's text and its ARGB colour. */
struct LinkStatus
{
    juce::String text;
    std::uint32_t colour = 0;
};

namespace LinkColours
{
    inline constexpr std::uint32_t mismatch      = 0xFFEF4444;
    inline constexpr std::uint32_t paused        = 0xFF555568;
    inline constexpr std::uint32_t anotherSender = 0xFFEF4444;
    inline constexpr std::uint32_t connected     = 0xFF22C55E;
    inline constexpr std::uint32_t noReceiver    = 0xFFEAB308;
}

/** The state behind the editor's status line. Each editor owns a fresh one, so a reopened
    window judges the heartbeat and the foreign-sender count from scratch. Message thread only. */
class LinkMonitor
{
public:
    /** Milliseconds of a monotonic clock; injectable so that tests of the 2000 ms take-over
        need not sleep. */
    using Clock = std::function<double()>;

    explicit LinkMonitor (Clock clock = [] { return juce::Time::getMillisecondCounterHiRes(); });

    /** Polls what the processor shows: its bus, its chosen bus number and its send switch. */
    template <typename Processor>
    LinkStatus poll (Processor& processor)
    {
        return poll (processor.getVoiceBus(), processor.getBusIndex(), processor.sendEnabled.load());
    }

    /** The poll itself; may re-initialise a foreign-version segment that has gone quiet. */
    LinkStatus poll (VoiceBus& bus, int busIndex, bool sendEnabled);

    static constexpr double takeOverQuietMs = VoiceBus::takeOverQuietMs;

    std::uint64_t lastHeartbeat = 0;
    std::int32_t staleTicks = 0;
    std::int32_t lastForeignSenderCount = 0;

private:
    Clock clock;
};

} // namespace vellumtone
