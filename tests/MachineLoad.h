#pragma once

// What a live test needs to know before it blames the program it runs for a disturbance: how
// much of a core that program used, and how much of the machine's time the hypervisor took from
// it (steal), over the same stretch. A live case whose judged stretch was mostly disturbed by
// others says nothing of the bridge and is skipped, unless the bridge itself kept the machine
// busy.

#include "ProcStat.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vellumtone::test
{
class MachineLoad
{
public:
    explicit MachineLoad (pid_t process) : pid (process), start (std::chrono::steady_clock::now()),
                                           processTicks0 (processTicks()), stealTicks0 (stealTicks()) {}

    /** The share of one core that the process used since construction. */
    double processShare() const { return ticksPerSecond (processTicks() - processTicks0); }

    /** The share of the machine's time (all its cores) that the hypervisor took since
        construction. */
    double stolenShare() const
    {
        const long cores = ::sysconf (_SC_NPROCESSORS_ONLN);
        return ticksPerSecond (stealTicks() - stealTicks0) / (double) (cores > 0 ? cores : 1);
    }

    /** Both, for a message. */
    std::string describe (const char* who) const
    {
        char text[160];
        std::snprintf (text, sizeof (text), "%s used %.1f %% of a core, the hypervisor took %.1f %% of the machine",
                       who, 100.0 * processShare(), 100.0 * stolenShare());
        return text;
    }

private:
    double ticksPerSecond (long long ticks) const
    {
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        return seconds > 0.0 ? (double) ticks / (double) ::sysconf (_SC_CLK_TCK) / seconds : 0.0;
    }

    /** utime + stime of the process, from /proc/PID/stat (fields 14 and 15; the command
        name in field 2 may hold spaces, so counting starts after its closing parenthesis). */
    long long processTicks() const
    {
        const auto all = procStat (pid);
        const auto close = all.rfind (')');
        if (close == std::string::npos)
            return 0;
        std::istringstream fields (all.substr (close + 2));
        std::string field;
        long long user = 0, system = 0;
        for (int k = 3; k <= 15 && fields >> field; ++k)
        {
            if (k == 14)
                user = std::stoll (field);
            else if (k == 15)
                system = std::stoll (field);
        }
        return user + system;
    }

    /** The steal column of the machine's line in /proc/stat (the eighth number). */
    static long long stealTicks()
    {
        std::ifstream in ("/proc/stat");
        std::string label;
        long long value = 0, steal = 0;
        in >> label;
        for (int k = 1; k <= 8 && in >> value; ++k)
            if (k == 8)
                steal = value;
        return steal;
    }

    pid_t pid;
    std::chrono::steady_clock::time_point start;
    long long processTicks0, stealTicks0;
};

/** Whether a live case can judge the bridge: empty if it can, else why not. A recording a
    quarter or more of which lies near what others disturbed says nothing of the bridge, unless
    the bridge itself kept the machine busy, which fails the case. */
inline std::string tooDisturbedToJudge (double excusedShare, const MachineLoad& bridge)
{
    if (excusedShare < 0.25)
        return {};

    EXPECT_LT (bridge.processShare(), 0.2) << "the bridge itself kept the machine busy";
    return "the machine was too busy to judge the bridge (" + std::to_string (std::lround (100.0 * excusedShare))
         + " % of the recording near what others disturbed): " + bridge.describe ("the bridge");
}
}
