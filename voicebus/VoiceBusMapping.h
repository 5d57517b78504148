#pragma once

// A voice bus segment as a peer maps it: a receiver, a tool looking at the buses, or a test
// standing in for either. Unlike VoiceBus it never initialises or writes anything by itself;
// what it does with the bytes is its user's business.

#include "NamedSegment.h"
#include "VoiceBusFormat.h"

#include <string>

namespace vellumtone
{

class VoiceBusMapping
{
public:
    enum Mode
    {
        createIfMissing,
        existingOnly
    };

    explicit VoiceBusMapping (const std::string& name, Mode mode = createIfMissing) noexcept
    {
        if (mode == createIfMissing)
            openNamedSegment (name.c_str(), kVoiceBusSegmentSize, mapping);
        else
            openExistingNamedSegment (name.c_str(), kVoiceBusSegmentSize, mapping);
    }

    bool ok() const noexcept { return mapping.isMapped(); }

    /** Only while ok(). */
    VoiceBusSegment& segment() const noexcept { return *static_cast<VoiceBusSegment*> (mapping.data()); }
    VoiceBusHeader& header() const noexcept { return segment().header; }
    unsigned char* bytes() const noexcept { return static_cast<unsigned char*> (mapping.data()); }

    /** The segment, or nullptr when it could not be mapped. */
    VoiceBusSegment* get() const noexcept { return static_cast<VoiceBusSegment*> (mapping.data()); }

private:
    NamedSegment mapping;
};

} // namespace vellumtone
