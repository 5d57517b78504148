#pragma once

// Tests never touch a user's real buses: each test gets segment names of its own, and the
// names are removed again when it ends (POSIX shm outlives its holders).

#include "voicebus/NamedSegment.h"
#include "voicebus/VoiceBusFormat.h"
#include "voicebus/VoiceBusMapping.h"

#include <atomic>
#include <string>
#include <unistd.h>

namespace vellumtone::test
{

/** Whether a segment of that name exists (in this process's /dev/shm). */
inline bool segmentExists (const std::string& name)
{
    return ::access (("/dev/shm/" + name).c_str(), F_OK) == 0;
}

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

} // namespace vellumtone::test
