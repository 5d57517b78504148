#include "VoiceBusFormat.h"

#include <cstring>

namespace vellumtone
{

void initialiseSegment (VoiceBusSegment& segment) noexcept
{
    std::memset (&segment, 0, sizeof (segment));
    headerWord (segment.header.magic).store (kVoiceBusMagic, std::memory_order_seq_cst);
}

char voiceBusLetter (int bus) noexcept
{
    if (bus < 0)
        return 'A';

    return static_cast<char> ('A' + (bus > 7 ? 7 : bus));
}

} // namespace vellumtone
