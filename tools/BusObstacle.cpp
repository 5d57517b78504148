#include "BusObstacle.h"

#include "voicebus/NamedSegment.h"
#include "voicebus/VoiceBusFormat.h"

#include <string>

namespace vellumtone
{

const char* busObstacle (int bus, int probeResult, const voicebus_bus_info& info)
{
    switch (probeResult)
    {
        case VOICEBUS_OK:              break;
        case VOICEBUS_ERR_PERMISSION:  return "another user's";
        case VOICEBUS_ERR_NOT_REGULAR: return "not a regular file";
        case VOICEBUS_ERR_UNAVAILABLE: return "too short";
        default:                       return voicebus_strerror (probeResult);
    }

    if (info.exists && info.format == VOICEBUS_FORMAT_FOREIGN)
        return "foreign";

    const std::string name = std::string (kVoiceBusNamePrefix) + voiceBusLetter (bus);

    if (! namedSegmentHasRoom (name.c_str(), kVoiceBusSegmentSize))
        return "full";

    return nullptr;
}

} // namespace vellumtone
