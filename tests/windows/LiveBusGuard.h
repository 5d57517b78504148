#pragma once

// The Windows test programs load the real plug-in, which maps the real "VellumtoneVoiceBus_A"
// and sends into it. Windows has no private namespace to run them in, so a program run by hand
// on a machine where a session holds a bus stops before it starts: it says which bus is live
// and exits with 77, which ctest reports as a skip. Under the suite's Wine prefix no bus is
// held, so they run.

#include "voicebus/VoiceBusFormat.h"

#include <cstdio>
#include <string>

#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>

namespace vellumtone::test
{

/** The name of a voice bus some process holds, or an empty string when none is held. */
inline std::string liveVoiceBus()
{
    for (int bus = 0; bus < kNumVoiceBuses; ++bus)
    {
        const std::string name = std::string (kVoiceBusNamePrefix) + (char) ('A' + bus);

        if (HANDLE mapping = ::OpenFileMappingA (FILE_MAP_READ, FALSE, name.c_str()))
        {
            ::CloseHandle (mapping);
            return name;
        }
    }

    return {};
}

/** For main(): returns 77 after saying why when a real bus is live, 0 when the tests may run. */
inline int refuseBesideLiveBuses()
{
    const auto live = liveVoiceBus();

    if (live.empty())
        return 0;

    std::printf ("SKIPPED: %s is in use on this machine; these tests load the real plug-in, which "
                 "would send into it. Close the programs that hold it and run them again.\n", live.c_str());
    std::fflush (stdout);
    return 77;
}

} // namespace vellumtone::test
