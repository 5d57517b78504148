#pragma once

// The verdict on a sender that starts while the bridge runs, on jackd and on PipeWire alike.

#include "JackCapture.h"
#include "LiveJudge.h"
#include "MachineLoad.h"

#include <cstdio>
#include <string>

namespace vellumtone::test
{

/** A 1 kHz sender started at capture position startedAt, on a quiet machine: every half
    second from 3 s on must be clean to -80 dB, and the bridge must leave no gap, underrun
    or splice there, outside what others disturbed (the server's xruns, a sender held up); a
    recording mostly disturbed says nothing of the bridge. Returns why the case cannot be
    judged, or nothing. */
inline std::string judgeCleanFromThreeSeconds (const Capture& capture, size_t startedAt, const MachineLoad& load, const std::string& what,
                                               const std::string& line)
{
    LiveRules rules;
    rules.worstDb = -80.0;
    rules.fewestWindows = 8;
    rules.bridgeEvents = true;
    const auto verdict = capture.judge().judge (startedAt + 3 * 48000, 0, rules);
    std::printf ("%s, from 3 s after the sender started at %.2f s: %s; %s\n", what.c_str(), (double) startedAt / 48000.0,
                 verdict.describe().c_str(), line.c_str());

    if (auto why = tooDisturbedToJudge (verdict.excusedShare, load); ! why.empty())
        return why;

    expectNoFaults (verdict);
    return {};
}

} // namespace vellumtone::test
