// The bridge's process() keeps the real-time rules: it allocates nothing and makes no system
// call, through start-up, steady running, a larger target (a spliced silence), missed periods
// (a spliced skip), an xrun, freewheeling, a new set-up taking over, and running dry.

#include "AllocationCounter.h"
#include "NoSystemCalls.h"
#include "bridge/BridgeEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    /** Feeds two seconds of tone, as the feeding thread would (before the audio thread runs). */
    void feed (BridgeEngine& engine, std::uint64_t& us)
    {
        std::vector<float> block (480);
        for (int k = 0; k < 200; ++k, us += 10000)
        {
            for (int i = 0; i < 480; ++i)
                block[(size_t) i] = (float) std::sin (0.1 * (k * 480 + i));
            engine.push (block.data(), 480, us);
        }
    }

    /** Runs periods, with every event on the way, until past where the buffer runs dry. */
    void runPeriods (BridgeEngine& engine, std::vector<float>& out, std::uint64_t& us, std::uint64_t& frame, int count)
    {
        for (int i = 0; i < count; ++i, us += 5333, frame += 256)
        {
            if (i == count / 5)
                engine.setTargetFill (0.03);
            if (i == count / 4)
                frame += 20 * 256;
            if (i == count / 3)
                engine.outputXrun();
            engine.setFreewheeling (i >= count / 2 && i < count / 2 + 10);
            engine.process (out.data(), 256, us, frame);
        }
    }
}

TEST (BridgeRealtime, ProcessAllocatesNothing)
{
    BridgeEngine engine (48000.0);
    engine.setSenderRate (48000.0);
    engine.setTargetFill (0.02);
    std::uint64_t us = 1000000, frame = 0;
    feed (engine, us);
    engine.setSenderRate (44100.0);   // a new set-up waiting to be taken over

    std::vector<float> out (256);
    AllocationCounter counter;
    runPeriods (engine, out, us, frame, 1000);
    EXPECT_EQ (counter.count(), 0);
}

TEST (BridgeRealtime, ProcessMakesNoSystemCall)
{
    BridgeEngine engine (48000.0);
    std::uint64_t us = 1000000, frame = 0;
    std::vector<float> out (256);

    EXPECT_TRUE (makesNoSystemCall (
        [&] {
            engine.setSenderRate (48000.0);
            engine.setTargetFill (0.02);
            feed (engine, us);
            engine.process (out.data(), 256, us, frame);   // lazy binding and first touches first
            engine.setSenderRate (44100.0);
        },
        [&] { runPeriods (engine, out, us, frame, 1000); }));
}
