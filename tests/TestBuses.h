#pragma once

// Tests never touch a user's real buses: each test gets segment names of its own, and the
// names are removed again when it ends (POSIX shm outlives its holders).

#include "voicebus/NamedSegment.h"
#include "voicebus/VoiceBusFormat.h"

#include <atomic>
#include <string>
#include <unistd.h>

namespace vellumtone::test
{

class ScopedBusNames
{
public:
    ScopedBusNames()
        : prefix ("VtTest_" + std::to_string (::getpid()) + "_" + std::to_string (counter()++) + "_")
    {
        removeAll();
    }

    ~ScopedBusNames() { removeAll(); }

    std::string name (int bus) const { return prefix + voiceBusLetter (bus); }

    void removeAll() const
    {
        for (int bus = 0; bus < kNumVoiceBuses; ++bus)
            removeNamedSegment (name (bus).c_str());
    }

    const std::string prefix;

private:
    static std::atomic<int>& counter() { static std::atomic<int> c { 0 }; return c; }
};

/** A segment mapped by the test itself, as a receiver or a foreign program would map it. */
class PeerMapping
{
public:
    explicit PeerMapping (const std::string& name, bool create = true)
    {
        result = create ? openNamedSegment (name.c_str(), kVoiceBusSegmentSize, mapping)
                        : openExistingNamedSegment (name.c_str(), kVoiceBusSegmentSize, mapping);
    }

    ~PeerMapping() { closeNamedSegment (mapping, kVoiceBusSegmentSize); }

    bool ok() const { return mapping.view != nullptr; }
    VoiceBusSegment& segment() const { return *static_cast<VoiceBusSegment*> (mapping.view); }
    VoiceBusHeader& header() const { return segment().header; }
    unsigned char* bytes() const { return static_cast<unsigned char*> (mapping.view); }

    SegmentOpenResult result;

private:
    NamedSegment mapping;
};

} // namespace vellumtone::test
