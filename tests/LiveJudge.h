#pragma once

// The one judge of a live recording of the bridge: a 1 kHz tone at half scale, sent at any rate
// and recorded at 48 kHz, judged for gaps, clicks, THD+N per half second and pitch, outside what
// others disturbed. Every live test of the bridge and of the PipeWire source judges through it.
//
// Others' disturbances are excused, and each excuses only what lies within its reach:
//   - the server's xruns and the graph's skipped cycles (a seam in what every client recorded);
//   - the stretches in which the sender was held up (a bridge fed that late may run dry).
// Their reach depends on what is judged. A gap or a click is the sample's own: a seam of the
// graph excuses the tenth of a second either side of it, a held-up sender from a twentieth of a
// second before to a quarter second after (a bridge that ran dry waits for its target fill
// again). A half second's THD+N and the pitch are the loop's: any disturbance excuses them from
// a tenth of a second before to two seconds after (after an xrun the bridge skips what a
// re-anchored device lost once the next quarter second shows it, and its loop settles).
//
// The bridge's own events (an underrun, a skip or an insert its live line counted, known to the
// second it was shown in) are no excuse: one that lies clear of every disturbance is a fault.
// The stretches used to measure the settled tone (the pitch, a clean half second) keep clear of
// them and of gaps as well.

#include "SineFit.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vellumtone::test
{

/** A stretch of a recording: sample indices, both ends included. */
struct Span
{
    size_t from = 0, to = 0;
};

/** What a verdict judges, and its limits. A NAN limit is not judged. */
struct LiveRules
{
    bool gaps = true;            // no run of exact zeros of a millisecond or more
    bool clicks = false;         // no step between samples beyond 1.05 times the tone's own
    double worstDb = NAN;        // every half second clear of disturbance below this
    size_t hop = 24000;          // between the starts of those half seconds
    int fewestWindows = 0;       // and at least this many of them
    double medianDb = NAN;       // the median of every half second below this
    double pitchPpm = NAN;       // the pitch within this many ppm of 1 kHz of the tone's
    double pitchSeconds = 1.0;   // taken from the latest stretch this long clear of every seam
    bool bridgeEvents = false;   // no underrun, skip or insert of the bridge's own
};

struct LiveFault
{
    enum Kind { gap, click, halfSecond, fewWindows, median, pitch, noPitch, bridgeEvent };

    Kind kind;
    std::string text;
};

struct LiveVerdict
{
    size_t from = 0, to = 0;
    size_t longestZeros = 0, longestZerosAt = 0;
    float largestStep = 0.0f;
    size_t largestStepAt = 0;
    WindowScan windows;          // the half seconds clear of disturbance
    double medianDb = NAN;       // of every half second
    SineFit pitch;               // the latest clean stretch's fit (frequency 0 where there was none)
    double pitchPpm = NAN;       // its error, in ppm of 1 kHz
    double excusedShare = 0.0;   // of the stretch, out of the judging's reach (1 without a clean stretch for the pitch)
    size_t graphSeams = 0, heldUp = 0, bridgeEvents = 0;
    std::vector<LiveFault> faults;

    bool has (LiveFault::Kind kind) const;

    /** The figures, in one line. */
    std::string describe() const;
};

class LiveJudge
{
public:
    static constexpr double rate = 48000.0;
    static constexpr size_t halfSecond = 24000, shortestGap = 48;
    static constexpr double toneHz = 1000.0, toneAmplitude = 0.5;
    /** The largest step between samples of the tone at half scale. */
    static constexpr double toneStep = 2.0 * 3.14159265358979323846 * toneHz / rate * toneAmplitude;

    /** The first `count` samples of a recording of 1 kHz sent `offsetPpm` fast (or slow). The
        samples are read, not copied: they must outlive the judge. */
    LiveJudge (const std::vector<float>& samples, size_t count, double offsetPpm = 0.0);

    /** An xrun of the server or a cycle the graph skipped, at sample `at`. */
    void graphSeam (size_t at);
    /** The sender was held up (or the machine under it) over this stretch. */
    void senderHeldUp (Span span);
    /** The bridge counted an underrun, a skip or an insert somewhere in this stretch. */
    void bridgeEvent (Span span);

    /** Judges samples `from` to `to` (to the end where 0 or beyond it) by `rules`. */
    LiveVerdict judge (size_t from, size_t to, const LiveRules& rules) const;

    /** The latest `seconds` recorded that lie clear of every seam (others' and the bridge's
        own, and gaps), within the last `within` seconds; nothing if there are none such. */
    std::vector<float> lastClean (double seconds, double within) const;

    /** The tone's frequency, in cycles per recorded sample, as a fit's first guess. */
    double guess() const { return toneHz * (1.0 + offset * 1e-6) / rate; }

    size_t count() const { return end; }

private:
    /** Per sample (and one more), how many before it are excused: by the samples' reach, or by
        the tone's; `own` adds the bridge's events and gaps to the tone's. */
    std::vector<std::uint32_t> excusedBefore (bool tone, bool own) const;
    void mark (std::vector<std::uint8_t>& excused, Span span, size_t before, size_t after) const;
    std::vector<float> lastClean (size_t length, size_t earliest, size_t latest, const std::vector<std::uint32_t>& seams) const;
    std::vector<Span> gaps() const;

    const std::vector<float>& x;
    size_t end;
    double offset;
    std::vector<size_t> graph;
    std::vector<Span> held, events;
};

/** One failure for each fault of the verdict, with the figures beside it. */
void expectNoFaults (const LiveVerdict& verdict);

} // namespace vellumtone::test
