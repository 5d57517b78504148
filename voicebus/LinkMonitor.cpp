#include "LinkMonitor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellumtone
{
namespace
{
    juce::String rateText (double rate)
    {
        // The rate is written by whoever sends on the bus; keep a nonsense value from turning
        // into undefined behaviour on the way to an int.
        if (! std::isfinite (rate))
            return "0";

        const double clamped = std::clamp (std::trunc (rate),
                                           static_cast<double> (std::numeric_limits<std::int32_t>::min()),
                                           static_cast<double> (std::numeric_limits<std::int32_t>::max()));
        return juce::String (static_cast<std::int32_t> (clamped));
    }
} // namespace

LinkMonitor::LinkMonitor (Clock c) : clock (std::move (c)) {}

LinkStatus LinkMonitor::poll (VoiceBus& bus, int busIndex, bool sendEnabled)
{
    VoiceBusSegment* segment = bus.getSegment();

    // Another program may have made the mapped segment its own since the last poll, or given
    // it back to our format.
    bus.followMagic();
    bus.releaseRetired();

    // 1. Is a receiver listening? Its heartbeat must have moved within the last two polls. A
    //    closed bus has none from the first poll on: what an earlier segment's heartbeat was
    //    says nothing about it, and a heartbeat that then turns up counts as a change.
    const std::uint64_t heartbeat = segment != nullptr
        ? headerWord (segment->header.receiverHeartbeat).load (std::memory_order_relaxed)
        : 0;
    bool receiverPresent = true;

    if (segment == nullptr)
    {
        lastHeartbeat = 0;
        staleTicks = 3;
        receiverPresent = false;
    }
    else if (heartbeat == lastHeartbeat)
    {
        if (staleTicks < 3)
            ++staleTicks;

        receiverPresent = staleTicks < 3;
    }
    else
    {
        lastHeartbeat = heartbeat;
        staleTicks = 0;
    }

    // 2. Did another sender's id turn up since the last poll?
    const auto foreignCount = bus.getForeignSenderCount();
    const bool anotherSender = foreignCount != lastForeignSenderCount;
    lastForeignSenderCount = foreignCount;

    // 3. A segment of another format version: wait until it has been still for 2 s, then
    //    take it over.
    if (bus.hasVersionMismatch())
    {
        const LinkStatus mismatch { "Vellumtone / FX version mismatch - update BOTH plugins", LinkColours::mismatch };

        if (segment == nullptr)
            return mismatch;

        if (! bus.takeOverIfQuiet (clock()))
            return mismatch;
    }

    const char letter = voiceBusLetter (busIndex);

    if (! sendEnabled)
        return { "Send paused", LinkColours::paused };

    if (anotherSender)
        return { juce::String ("Another Vellumtone Audio Send is sending on bus ") + letter + " - pick different buses",
                 LinkColours::anotherSender };

    if (receiverPresent)
    {
        const double rate = segment != nullptr ? headerWord (segment->header.sampleRate).load (std::memory_order_relaxed) : 0.0;
        return { "Connected  -  " + rateText (rate) + " Hz", LinkColours::connected };
    }

    return { juce::String ("No Vellumtone on bus ") + letter, LinkColours::noReceiver };
}

} // namespace vellumtone
