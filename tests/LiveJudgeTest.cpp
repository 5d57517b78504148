// The live tests' judge on recordings made here: a clean tone passes, and each fault the live
// tests look for (a gap, a click, a splice, a pitch error, an event of the bridge's own) fails
// it, unless a disturbance of others reaches it, and only as far as that disturbance reaches.

#include "LiveJudge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace vellumtone::test;

namespace
{
    constexpr double rate = LiveJudge::rate;
    constexpr size_t seconds12 = 12 * 48000, at6s = 6 * 48000;   // 6 s is a zero crossing of the tone

    /** 12 s of 1 kHz at half scale, `ppm` fast, starting at a zero crossing. */
    std::vector<float> tone (double ppm, double phase = 0.0, size_t from = 0, std::vector<float> x = std::vector<float> (seconds12))
    {
        for (size_t i = from; i < x.size(); ++i)
            x[i] = (float) (0.5 * std::sin (2.0 * M_PI * 1000.0 * (1.0 + ppm * 1e-6) * (double) i / rate + phase));
        return x;
    }

    void gapAt (std::vector<float>& x, size_t at, size_t length)
    {
        std::fill (x.begin() + (long) at, x.begin() + (long) (at + length), 0.0f);
    }

    size_t s (double seconds) { return (size_t) std::lround (seconds * rate); }

    struct JudgedCase
    {
        const char* name;
        std::function<std::vector<float>()> recording;
        std::function<void (LiveJudge&)> disturbances;
        std::set<LiveFault::Kind> faults;
    };

    void PrintTo (const JudgedCase& c, std::ostream* out) { *out << c.name; }

    const auto none = [] (LiveJudge&) {};

    std::vector<float> withGapAt6s()
    {
        auto x = tone (0.0);
        gapAt (x, at6s, 48);   // a millisecond, from one zero crossing to the next: no step beyond the tone's
        return x;
    }

    /** What every live test judges, all at once, from 3 s on. */
    LiveRules everything()
    {
        LiveRules r;
        r.gaps = r.clicks = r.bridgeEvents = true;
        r.worstDb = -80.0;
        r.fewestWindows = 8;
        r.medianDb = -80.0;
        r.pitchPpm = 20.0;
        return r;
    }
}

class Judged : public ::testing::TestWithParam<JudgedCase> {};

TEST_P (Judged, FindsExactlyTheFaultsOutsideOthersReach)
{
    const auto x = GetParam().recording();
    LiveJudge judge (x, x.size());
    GetParam().disturbances (judge);
    const auto verdict = judge.judge (s (3.0), 0, everything());

    std::set<LiveFault::Kind> found;
    std::string texts;
    for (const auto& f : verdict.faults)
    {
        found.insert (f.kind);
        texts += "\n  " + f.text;
    }
    EXPECT_EQ (found, GetParam().faults) << verdict.describe() << texts;
}

INSTANTIATE_TEST_SUITE_P (Cases, Judged, ::testing::Values (
    JudgedCase { "cleanTone", [] { return tone (0.0); }, none, {} },
    JudgedCase { "pitch15ppm", [] { return tone (15.0); }, none, {} },
    JudgedCase { "gapOf1ms", withGapAt6s, none, { LiveFault::gap, LiveFault::halfSecond } },
    // A click of a hundredth of full scale, where the tone is steepest: a step 1.15 times its own.
    JudgedCase { "click", [] { auto x = tone (0.0); x[at6s] += 0.01f; return x; }, none, { LiveFault::click, LiveFault::halfSecond } },
    // The tone carries on a quarter cycle ahead: at once, or crossfaded over 512 samples as the
    // bridge's splices are (no step beyond the tone's own, only the half second it spoils).
    JudgedCase { "splice", [] { return tone (0.0, M_PI / 2.0, at6s + 5, tone (0.0)); }, none, { LiveFault::click, LiveFault::halfSecond } },
    JudgedCase { "crossfadedSplice", [] {
        auto x = tone (0.0);
        const auto ahead = tone (0.0, M_PI / 2.0);
        for (size_t i = at6s; i < x.size(); ++i)
        {
            const float a = std::min (1.0f, (float) (i - at6s) / 512.0f);
            x[i] = (1.0f - a) * x[i] + a * ahead[i];
        }
        return x;
    }, none, { LiveFault::halfSecond } },
    JudgedCase { "pitch30ppm", [] { return tone (30.0); }, none, { LiveFault::pitch } },
    JudgedCase { "pitch30ppmSlow", [] { return tone (-30.0); }, none, { LiveFault::pitch } },
    JudgedCase { "bridgeEvent", [] { return tone (0.0); }, [] (LiveJudge& j) { j.bridgeEvent ({ s (6.0), s (7.0) }); }, { LiveFault::bridgeEvent } },

    // Others' disturbances: a gap within a tenth of a second of a seam of the graph, or up to a
    // quarter second after the sender was held up, is theirs, and so is the half second around it.
    JudgedCase { "gapNearAnXrun", withGapAt6s, [] (LiveJudge& j) { j.graphSeam (s (5.95)); }, {} },
    JudgedCase { "gapAfterTheSenderHeldUp", withGapAt6s, [] (LiveJudge& j) { j.senderHeldUp ({ s (5.7), s (5.8) }); }, {} },
    JudgedCase { "eventAfterAnXrun", [] { return tone (0.0); }, [] (LiveJudge& j) {
        j.graphSeam (s (5.5));
        j.bridgeEvent ({ s (6.0), s (7.0) });
    }, {} },
    // ... and only that: the same gap a little further from them is the bridge's (the half
    // second is still within the loop's two seconds of settling), and so is a click two seconds
    // and more after them.
    JudgedCase { "gapBeyondAnXrunsReach", withGapAt6s, [] (LiveJudge& j) { j.graphSeam (s (5.85)); }, { LiveFault::gap } },
    JudgedCase { "gapBeforeAnXrun", withGapAt6s, [] (LiveJudge& j) { j.graphSeam (s (6.15)); }, { LiveFault::gap } },
    JudgedCase { "gapBeyondTheSenderHeldUp", withGapAt6s, [] (LiveJudge& j) { j.senderHeldUp ({ s (5.7), s (5.74) }); }, { LiveFault::gap } },
    JudgedCase { "gapBeforeTheSenderHeldUp", withGapAt6s, [] (LiveJudge& j) { j.senderHeldUp ({ s (6.06), s (6.1) }); }, { LiveFault::gap } },
    JudgedCase { "clickLongAfterAnXrun", [] { auto x = tone (0.0); x[s (8.0) + 10] += 0.2f; return x; },
                 [] (LiveJudge& j) { j.graphSeam (s (5.9)); }, { LiveFault::click, LiveFault::halfSecond } },
    JudgedCase { "eventLongAfterAnXrun", [] { return tone (0.0); }, [] (LiveJudge& j) {
        j.graphSeam (s (3.5));
        j.bridgeEvent ({ s (6.0), s (7.0) });
    }, { LiveFault::bridgeEvent } }),
    [] (const auto& tested) { return std::string (tested.param.name); });

// The pitch comes from the latest stretch clear of every seam: a second spoilt by a gap of the
// bridge's own is not it; where others left no clean second at all, the recording says nothing
// of the bridge.
TEST (LiveJudge, ThePitchIsTakenClearOfEverySeam)
{
    auto x = tone (0.0);
    gapAt (x, s (11.5), 48);
    LiveJudge judge (x, x.size());
    LiveRules pitchOnly;
    pitchOnly.gaps = false;
    pitchOnly.pitchPpm = 20.0;
    const auto verdict = judge.judge (s (3.0), 0, pitchOnly);
    EXPECT_TRUE (verdict.faults.empty()) << verdict.describe();
    EXPECT_NEAR (verdict.pitchPpm, 0.0, 0.1);

    for (double t = 3.0; t < 12.0; t += 1.0)
        judge.graphSeam (s (t));
    const auto disturbed = judge.judge (s (3.0), 0, pitchOnly);
    EXPECT_TRUE (disturbed.faults.empty()) << disturbed.describe();
    EXPECT_EQ (disturbed.excusedShare, 1.0);
}

// How much of the stretch lay within others' reach, by the reach of what is judged: a second's
// stalls excuse a fifth of a second of samples, and two seconds of the tone.
TEST (LiveJudge, TheExcusedShareIsByTheReachOfWhatIsJudged)
{
    const auto x = tone (0.0);
    LiveJudge judge (x, x.size());
    judge.graphSeam (s (4.0));
    LiveRules samples;
    LiveRules halfSeconds;
    halfSeconds.gaps = false;
    halfSeconds.worstDb = -80.0;
    EXPECT_NEAR (judge.judge (s (3.0), 0, samples).excusedShare, 0.2 / 9.0, 0.002);
    EXPECT_NEAR (judge.judge (s (3.0), 0, halfSeconds).excusedShare, 2.1 / 9.0, 0.002);
}
