// The host patterns voicesend plays: their spelling, and the schedule each one gives, computed
// with no clock at all.

#include "HostPattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace vellumtone;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int block = 480;   // 10 ms

    HostPattern patternOf (const std::string& text)
    {
        HostPattern p;
        const auto problem = parseHostPattern (text, p);
        EXPECT_FALSE (problem) << text << ": " << problem.value_or ("");
        return p;
    }

    /** Every block of a run of total samples. */
    std::vector<HostBlock> scheduleOf (const std::string& text, std::int64_t total, double ppm = 0.0, std::uint64_t seed = 1)
    {
        HostSchedule schedule (patternOf (text), block, rate, ppm, seed);
        std::vector<HostBlock> blocks;

        for (std::int64_t left = total; left > 0; left -= blocks.back().size)
        {
            blocks.push_back (schedule.next (left));
            if (blocks.back().size <= 0)
            {
                ADD_FAILURE() << text << ": an empty block with " << left << " samples left";
                break;
            }
        }
        return blocks;
    }

    /** When block k would come, paced steadily by the samples before it. */
    std::vector<double> onTime (const std::vector<HostBlock>& blocks)
    {
        std::vector<double> times;
        std::int64_t before = 0;
        for (const auto& b : blocks)
        {
            times.push_back ((double) before / rate);
            before += b.size;
        }
        return times;
    }

    constexpr std::int64_t tenSeconds = 480000;
}

struct GoodSpec
{
    const char* text;
    HostPattern::Kind kind;
    double jitterSeconds;
    int burstBlocks, minBlock, maxBlock;
    double stallEvery, stallFor;
};

TEST (HostPatternSpec, ReadsEveryPattern)
{
    using K = HostPattern::Kind;
    const GoodSpec cases[] = {
        { "steady", K::steady, 0.0, 1, 0, 0, 0.0, 0.0 },
        { "jitter:2", K::jitter, 0.002, 1, 0, 0, 0.0, 0.0 },
        { "jitter:0.5", K::jitter, 0.0005, 1, 0, 0, 0.0, 0.0 },
        { "jitter:0", K::jitter, 0.0, 1, 0, 0, 0.0, 0.0 },
        { "burst:4", K::burst, 0.0, 4, 0, 0, 0.0, 0.0 },
        { "burst:1", K::burst, 0.0, 1, 0, 0, 0.0, 0.0 },
        { "vary:64-1024", K::vary, 0.0, 1, 64, 1024, 0.0, 0.0 },
        { "vary:256-256", K::vary, 0.0, 1, 256, 256, 0.0, 0.0 },
        { "stall:5:200", K::stall, 0.0, 1, 0, 0, 5.0, 0.2 },
        { "stall:0.5:12.5", K::stall, 0.0, 1, 0, 0, 0.5, 0.0125 },
    };

    for (const auto& c : cases)
    {
        HostPattern p;
        p.burstBlocks = 99;   // every field is set by the text alone
        ASSERT_FALSE (parseHostPattern (c.text, p)) << c.text;
        EXPECT_EQ (p.kind, c.kind) << c.text;
        EXPECT_DOUBLE_EQ (p.jitterSeconds, c.jitterSeconds) << c.text;
        EXPECT_EQ (p.burstBlocks, c.burstBlocks) << c.text;
        EXPECT_EQ (p.minBlock, c.minBlock) << c.text;
        EXPECT_EQ (p.maxBlock, c.maxBlock) << c.text;
        EXPECT_DOUBLE_EQ (p.stallEvery, c.stallEvery) << c.text;
        EXPECT_DOUBLE_EQ (p.stallFor, c.stallFor) << c.text;
    }
}

TEST (HostPatternSpec, RefusesWhatIsNotAPatternAndLeavesThePatternAlone)
{
    const char* const cases[] = {
        "", "Steady", "steady:1", "fast", "jitter", "jitter:", "jitter:-1", "jitter:1001", "jitter:2ms", "jitter:nan",
        "jitter:inf", "jitter:+2", "jitter: 2", "burst:0", "burst:1025", "burst:2.5", "burst:-4", "burst:x",
        "vary:64", "vary:1024-64", "vary:0-64", "vary:64-65537", "vary:-64-128", "vary:64-", "vary:64-128-256",
        "stall:5", "stall:5:", "stall:0:100", "stall:1:1000", "stall:1:2000", "stall:5:0", "stall:5:-1", "stall:x:100",
        "stall:5:100:1", "burst:4\n",
    };

    for (const char* text : cases)
    {
        HostPattern p;
        p.kind = HostPattern::Kind::burst;
        p.burstBlocks = 3;
        const auto problem = parseHostPattern (text, p);
        ASSERT_TRUE (problem) << "'" << text << "'";
        EXPECT_EQ (problem->rfind ("bad --pattern", 0), 0u) << *problem;
        EXPECT_EQ (p.kind, HostPattern::Kind::burst) << text;
        EXPECT_EQ (p.burstBlocks, 3) << text;
    }
}

// Every pattern delivers exactly the samples asked for, in blocks no larger than the one
// announced to prepareToPlay, never due before the block ahead of it, and repeats exactly from
// the same seed.
TEST (HostSchedule, EveryPatternDeliversTheSamplesAskedInAnnouncedBlocksInOrder)
{
    for (const char* text : { "steady", "jitter:2", "jitter:25", "burst:4", "burst:8", "vary:64-1024", "vary:1-7", "stall:0.4:100" })
    {
        const std::int64_t total = tenSeconds + 123;   // a short last block
        const auto blocks = scheduleOf (text, total);
        const int announced = HostSchedule (patternOf (text), block, rate, 0.0, 1).largestBlock();
        std::int64_t sum = 0;

        for (size_t k = 0; k < blocks.size(); ++k)
        {
            sum += blocks[k].size;
            ASSERT_LE (blocks[k].size, announced) << text << " block " << k;
            ASSERT_GE (blocks[k].due, k > 0 ? blocks[k - 1].due : 0.0) << text << " block " << k;
        }

        EXPECT_EQ (sum, total) << text;

        const auto again = scheduleOf (text, total);
        ASSERT_EQ (again.size(), blocks.size()) << text;
        for (size_t k = 0; k < blocks.size(); ++k)
            ASSERT_TRUE (again[k].due == blocks[k].due && again[k].size == blocks[k].size) << text << " block " << k;
    }
}

TEST (HostSchedule, SteadyIsBlocksOfTheBlockSizeInRealTime)
{
    const auto blocks = scheduleOf ("steady", tenSeconds);
    ASSERT_EQ (blocks.size(), 1000u);
    for (size_t k = 0; k < blocks.size(); ++k)
    {
        EXPECT_EQ (blocks[k].size, block);
        EXPECT_DOUBLE_EQ (blocks[k].due, (double) k * block / rate);
    }
}

// Each block is late by 0 to MS of its own, spread over the whole range, and the lateness does
// not add up: the last blocks are no later than the first.
TEST (HostSchedule, JitterMakesEachBlockLateByItsOwnDrawWithinTheBound)
{
    for (const double ms : { 0.5, 2.0, 8.0 })   // below the block period, so no draw is held back
    {
        const auto blocks = scheduleOf ("jitter:" + std::to_string (ms), tenSeconds);
        const auto times = onTime (blocks);
        double sum = 0.0, largest = 0.0, smallest = 1.0;

        for (size_t k = 0; k < blocks.size(); ++k)
        {
            const double late = blocks[k].due - times[k];
            ASSERT_GE (late, -1e-12) << ms << " ms, block " << k;
            ASSERT_LE (late, ms * 1e-3 + 1e-12) << ms << " ms, block " << k;
            sum += late;
            largest = std::max (largest, late);
            if (k > 0)
            {
                smallest = std::min (smallest, late);
            }
        }

        const double mean = sum / (double) blocks.size() / (ms * 1e-3);
        EXPECT_NEAR (mean, 0.5, 0.05) << ms << " ms";
        EXPECT_GT (largest, 0.95 * ms * 1e-3) << ms << " ms";
        EXPECT_LT (smallest, 0.05 * ms * 1e-3) << ms << " ms";
    }

    // Another seed, other delays.
    const auto one = scheduleOf ("jitter:2", tenSeconds, 0.0, 1), other = scheduleOf ("jitter:2", tenSeconds, 0.0, 2);
    size_t same = 0;
    for (size_t k = 1; k < one.size(); ++k)
        same += one[k].due == other[k].due ? 1u : 0u;
    EXPECT_LT (same, 10u);
}

// N blocks at the moment the first of them is due, then nothing until the next N are due.
TEST (HostSchedule, BurstIsNBlocksBackToBackThenAPause)
{
    for (const int n : { 1, 4, 8 })
    {
        const auto blocks = scheduleOf ("burst:" + std::to_string (n), tenSeconds);
        ASSERT_EQ (blocks.size(), 1000u);

        for (size_t k = 0; k < blocks.size(); ++k)
        {
            const size_t first = k - k % (size_t) n;
            EXPECT_EQ (blocks[k].size, block);
            EXPECT_DOUBLE_EQ (blocks[k].due, (double) first * block / rate) << n << ", block " << k;
            if (k % (size_t) n == 0 && k > 0)
            {
                EXPECT_NEAR (blocks[k].due - blocks[k - 1].due, n * 0.01, 1e-9) << n << ", block " << k;
            }
        }
    }
}

// Sizes from MIN to MAX, both ends drawn, each block due when the samples before it would have
// played.
TEST (HostSchedule, VaryDrawsSizesFromMinToMaxPacedBySamplesDelivered)
{
    struct Range { int min, max; };
    for (const auto r : { Range { 64, 1024 }, Range { 1, 7 }, Range { 300, 300 } })
    {
        const std::string text = "vary:" + std::to_string (r.min) + "-" + std::to_string (r.max);
        const auto blocks = scheduleOf (text, 10 * tenSeconds);   // thousands of draws
        const auto times = onTime (blocks);
        int smallest = r.max, largest = r.min;

        EXPECT_EQ (HostSchedule (patternOf (text), block, rate, 0.0, 1).largestBlock(), r.max);
        for (size_t k = 0; k + 1 < blocks.size(); ++k)   // the last takes what is left
        {
            ASSERT_GE (blocks[k].size, r.min) << text << " block " << k;
            ASSERT_LE (blocks[k].size, r.max) << text << " block " << k;
            EXPECT_DOUBLE_EQ (blocks[k].due, times[k]) << text << " block " << k;
            smallest = std::min (smallest, blocks[k].size);
            largest = std::max (largest, blocks[k].size);
        }
        EXPECT_EQ (smallest, r.min) << text;
        EXPECT_EQ (largest, r.max) << text;
    }
}

// Every EVERY_S the host does not call for FOR_MS; the blocks due in that time come back to
// back when it ends, and the timetable goes on where it was.
TEST (HostSchedule, StallStopsForItsTimeEveryPeriodThenCatchesUp)
{
    struct Stall { const char* text; double every, lasts; };
    for (const auto s : { Stall { "stall:0.4:100", 0.4, 0.1 }, Stall { "stall:1:35", 1.0, 0.035 }, Stall { "stall:3:2500", 3.0, 2.5 } })
    {
        const auto blocks = scheduleOf (s.text, tenSeconds);
        const auto times = onTime (blocks);
        int stalls = 0;

        for (size_t k = 0; k < blocks.size(); ++k)
        {
            const double t = times[k];
            const double start = std::floor (t / s.every + 1e-9) * s.every;
            const bool stalled = start > 0.0 && t < start + s.lasts - 1e-9;

            ASSERT_NEAR (blocks[k].due, stalled ? start + s.lasts : t, 1e-9) << s.text << " block " << k;

            // The gap that opens each stall: from the last block before it to its end.
            if (k > 0 && stalled && blocks[k - 1].due < start)
            {
                ++stalls;
                EXPECT_GE (blocks[k].due - blocks[k - 1].due, s.lasts - 1e-9) << s.text << " block " << k;
                size_t backToBack = 0;
                for (; k + backToBack < blocks.size() && times[k + backToBack] < start + s.lasts - 1e-9; ++backToBack)
                    ASSERT_EQ (blocks[k + backToBack].due, blocks[k].due) << s.text << " block " << k + backToBack;
                EXPECT_EQ (backToBack, std::min ((size_t) std::ceil (s.lasts / 0.01 - 1e-9), blocks.size() - k)) << s.text << " block " << k;
            }
        }
        EXPECT_EQ (stalls, (int) std::ceil (10.0 / s.every - 1e-9) - 1) << s.text;
    }
}

// A host clock ppm fast plays everything that much sooner on the machine's clock, and the
// same blocks: every pattern, fast and slow.
TEST (HostSchedule, PpmScalesThePacingOfEveryPattern)
{
    for (const char* text : { "steady", "jitter:2", "burst:4", "vary:64-1024", "stall:0.4:100" })
        for (const double ppm : { 200.0, -200.0, 5000.0 })
        {
            const auto exact = scheduleOf (text, tenSeconds), paced = scheduleOf (text, tenSeconds, ppm);
            ASSERT_EQ (paced.size(), exact.size()) << text;
            for (size_t k = 0; k < exact.size(); ++k)
            {
                ASSERT_EQ (paced[k].size, exact[k].size) << text << " block " << k;
                ASSERT_NEAR (paced[k].due * (1.0 + ppm * 1e-6), exact[k].due, 1e-12) << text << " " << ppm << " ppm, block " << k;
            }
            EXPECT_NEAR (paced.back().due, exact.back().due / (1.0 + ppm * 1e-6), 1e-12) << text;
        }
}
