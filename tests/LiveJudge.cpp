/*
 * Decides which samples of a recorded tone outside disturbances may have spoilt, and measures the
 * rest for gaps, clicks, noise and pitch. Seams, held-up spans and bridge events are first
 * collected as plain lists, in whatever order they come. judge() then turns them into running
 * counts of excused samples, so a stretch is checked by subtracting two counts, and gathers
 * figures and faults in one LiveVerdict. Nothing is cached between calls: a disturbance counts for
 * the judgements made after it was added, and the same judge can be asked again with more of them.
 */
#include "LiveJudge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace vellumtone::test
{
namespace
{
    // How far each disturbance reaches, in samples before and after it (see the header).
    struct Reaches
    {
        size_t before, after;
    };
    // At 48 samples a millisecond, 4800 is 0.1 s and 96000 is 2 s. The first two apply to gaps and
    // clicks; anyOnTone takes the place of both once half seconds or pitch are judged.
    constexpr Reaches graphOnSamples { 4800, 4800 }, heldUpOnSamples { 2400, 12000 }, anyOnTone { 4800, 96000 };

    constexpr size_t npos = (size_t) -1;

    /** Whether any sample from a to b (b excluded) is excused, by the counts before each. */
    bool anyIn (const std::vector<std::uint32_t>& before, size_t a, size_t b)
    {
        // The counts hold one entry more than there are samples, so the last valid b is size() -
        // 1. A stretch that is empty or starts past the end counts as not excused.
        b = std::min (b, before.size() - 1);
        return a < b && before[b] != before[a];
    }

    /** The share of samples from `from` to `to`, one in 48, excused. */
    double shareOf (const std::vector<std::uint32_t>& before, size_t from, size_t to)
    {
        size_t near = 0, all = 0;
        // Looks at one sample per millisecond, which is enough for a share whose reaches span
        // thousands of samples. An empty range yields 1.0: nothing in it could be judged.
        for (size_t i = from; i < to; i += 48, ++all)
            near += anyIn (before, i, i + 1) ? 1u : 0u;
        return all > 0 ? (double) near / (double) all : 1.0;
    }

    // Running totals with a leading zero: flags 0 1 1 0 become 0 0 1 2 2, so samples a to b hold
    // an excused one exactly when entries a and b differ.
    std::vector<std::uint32_t> countsBefore (const std::vector<std::uint8_t>& excused)
    {
        std::vector<std::uint32_t> before (excused.size() + 1, 0);
        for (size_t i = 0; i < excused.size(); ++i)
            before[i + 1] = before[i] + excused[i];
        return before;
    }

    /** The start of the latest `length` samples from `earliest` to `latest` (excluded) with none
        excused, or npos. */
    size_t latestClear (const std::vector<std::uint32_t>& before, size_t length, size_t earliest, size_t latest)
    {
        // Needs latest to be no more than the number of samples, as before[end] is read below. The
        // second condition keeps end - length from wrapping below zero.
        for (size_t end = latest; end >= earliest + length && end >= length;)
        {
            if (! anyIn (before, end - length, end))
                return end - length;
            // Step back past the latest excused sample in the way.
            size_t k = end;
            // Entries k and k - 1 differ where sample k - 1 is excused. With length 3, end 10 and
            // sample 8 excused, k stops at 9 and the next try ends at 8, covering samples 5 to 7.
            // No candidate holding sample 8 is tried again, so the search stays quick.
            while (k > end - length && before[k] == before[k - 1])
                --k;
            end = k - 1;
        }
        return npos;
    }
}

bool LiveVerdict::has (LiveFault::Kind kind) const
{
    return std::any_of (faults.begin(), faults.end(), [kind] (const LiveFault& f) { return f.kind == kind; });
}

std::string LiveVerdict::describe() const
{
    char text[640];
    std::snprintf (text, sizeof (text),
                   "from %.2f s to %.2f s: %d half seconds clear of disturbance, worst %.1f dB at %.2f s; median %.1f dB; pitch %+.2f ppm; "
                   "largest step %.4f at %.2f s (the tone's %.4f), longest run of zeros %zu at %.2f s; %zu xruns or skipped cycles, the "
                   "sender held up %zu times, %zu events of the bridge's; %.0f %% of the stretch excused",
                   (double) from / LiveJudge::rate, (double) to / LiveJudge::rate, windows.windows, windows.worst.thdPlusNoiseDb(),
                   (double) windows.worstAt / LiveJudge::rate, medianDb, pitchPpm, largestStep, (double) largestStepAt / LiveJudge::rate,
                   LiveJudge::toneStep, longestZeros, (double) longestZerosAt / LiveJudge::rate, graphSeams, heldUp, bridgeEvents,
                   100.0 * excusedShare);
    return text;
}

LiveJudge::LiveJudge (const std::vector<float>& samples, size_t count, double offsetPpm)
    : x (samples), end (std::min (count, samples.size())), offset (offsetPpm)
{
}

void LiveJudge::graphSeam (size_t at) { graph.push_back (at); }

void LiveJudge::senderHeldUp (Span span) { held.push_back (span); }

void LiveJudge::bridgeEvent (Span span) { events.push_back (span); }

void LiveJudge::mark (std::vector<std::uint8_t>& excused, Span span, size_t before, size_t after) const
{
    // Open at both ends: a disturbance at s reaches from s - before + 1 to s + after - 1.
    const size_t a = span.from + 1 > before ? span.from + 1 - before : 0;
    // A seam at 100000 with a reach of 4800 either way marks 95201 to 104799. Both ends are held
    // within the recording, so a disturbance close to its start or end is cut short there.
    const size_t b = std::min (excused.size(), span.to + after);
    for (size_t i = a; i < b; ++i)
        excused[i] = 1;
}

std::vector<Span> LiveJudge::gaps() const
{
    std::vector<Span> found;
    // Runs one step past the last sample, so that a run of zeros reaching the end of the recording
    // is closed and counted too; x[i] is not read on that step.
    for (size_t i = 0, zeros = 0; i <= end; ++i)
    {
        if (i < end && x[i] == 0.0f)
        {
            ++zeros;
            continue;
        }
        // Both ends are included: zeros from 100 to 147 are noticed at i = 148, with 48 counted,
        // and give the span 100 to 147.
        if (zeros >= shortestGap)
            found.push_back ({ i - zeros, i - 1 });
        zeros = 0;
    }
    return found;
}

std::vector<std::uint32_t> LiveJudge::excusedBefore (bool tone, bool own) const
{
    std::vector<std::uint8_t> excused (end, 0);
    const auto markWithin = [&] (Span span, Reaches onSamples) {
        const Reaches r = tone ? anyOnTone : onSamples;
        mark (excused, span, r.before, r.after);
    };

    for (const size_t at : graph)
        markWithin ({ at, at }, graphOnSamples);
    for (const Span& h : held)
        markWithin (h, heldUpOnSamples);
    // Bridge events and gaps get the tone's long reach whatever `tone` says. They are left out
    // when faults are sought, or the bridge's own failures would excuse themselves.
    if (own)
    {
        for (const Span& e : events)
            markWithin (e, anyOnTone);
        for (const Span& g : gaps())
            markWithin (g, anyOnTone);
    }
    return countsBefore (excused);
}

std::vector<float> LiveJudge::lastClean (size_t length, size_t earliest, size_t latest, const std::vector<std::uint32_t>& seams) const
{
    const size_t at = latestClear (seams, length, earliest, latest);
    if (at == npos)
        return {};
    return { x.begin() + (long) at, x.begin() + (long) (at + length) };
}

std::vector<float> LiveJudge::lastClean (double seconds, double within) const
{
    const auto back = (size_t) (within * rate);
    // A `within` longer than the recording searches from its first sample.
    return lastClean ((size_t) (seconds * rate), end > back ? end - back : 0, end, excusedBefore (true, true));
}

LiveVerdict LiveJudge::judge (size_t from, size_t to, const LiveRules& rules) const
{
    LiveVerdict v;
    v.from = from;
    v.to = to = to == 0 ? end : std::min (to, end);
    v.graphSeams = graph.size();
    v.heldUp = held.size();
    v.bridgeEvents = events.size();

    // Three views of the same disturbances: the first for gaps and clicks, the second for half
    // seconds and bridge events, the third for the pitch alone.
    const auto onSamples = excusedBefore (false, false), onTone = excusedBefore (true, false), clean = excusedBefore (true, true);
    // Figures go through as doubles, so the formats print even counts with %.0f; arguments a
    // format does not use are ignored.
    const auto fault = [&v] (LiveFault::Kind kind, const char* format, double a, double b = 0.0, double c = 0.0) {
        char text[256];
        std::snprintf (text, sizeof (text), format, a, b, c);
        v.faults.push_back ({ kind, text });
    };

    // Gaps and clicks, sample by sample, outside the samples' excuses.
    for (size_t i = std::max<size_t> (from, 1), zeros = 0; i < to; ++i)
    {
        if (anyIn (onSamples, i, i + 1))
        {
            // A run of zeros is cut at an excused sample, so only its part outside the reach
            // counts towards a gap.
            zeros = 0;
            continue;
        }
        if (const float step = std::abs (x[i] - x[i - 1]); step > v.largestStep)
        {
            v.largestStep = step;
            v.largestStepAt = i;
        }
        zeros = x[i] == 0.0f ? zeros + 1 : 0;
        if (zeros > v.longestZeros)
        {
            v.longestZeros = zeros;
            // The start of the run that ends at i: with 48 zeros up to sample 147, 147 + 1 - 48
            // gives 100.
            v.longestZerosAt = i + 1 - zeros;
        }
    }
    if (rules.gaps && v.longestZeros >= shortestGap)
        fault (LiveFault::gap, "a gap: %.0f exact zeros from %.3f s", (double) v.longestZeros, (double) v.longestZerosAt / rate);
    // The tone's own step is about 0.0654, so the limit is about 0.0687. The largest step is
    // measured even when clicks are not judged, for describe().
    if (rules.clicks && v.largestStep >= 1.05 * toneStep)
        fault (LiveFault::click, "a click: a step of %.4f at %.3f s, the tone's own %.4f", v.largestStep, (double) v.largestStepAt / rate, toneStep);

    // Every half second clear of the tone's excuses, and the median of them all.
    v.windows = scanWindows (x, guess(), from, to, halfSecond, rules.hop, [&] (size_t a, size_t b) { return ! anyIn (onTone, a, b); });
    // Comparing with NAN is false, which is how an unset limit raises no fault here, for the
    // median and for the pitch.
    if (v.windows.windows > 0 && v.windows.worst.thdPlusNoiseDb() >= rules.worstDb)
        fault (LiveFault::halfSecond, "a half second at %.2f s at %.1f dB THD+N, not below %.1f dB", (double) v.windows.worstAt / rate,
               v.windows.worst.thdPlusNoiseDb(), rules.worstDb);
    if (v.windows.windows < rules.fewestWindows)
        fault (LiveFault::fewWindows, "%.0f half seconds clear of disturbance, fewer than %.0f", v.windows.windows, rules.fewestWindows);

    // These half seconds lie end to end and include disturbed ones, since a few spoilt ones hardly
    // move a median. A stretch shorter than half a second leaves medianDb at NAN, without a fault.
    std::vector<double> all;
    for (size_t a = from; a + halfSecond <= to; a += halfSecond)
        all.push_back (fitSineQuick ({ x.begin() + (long) a, x.begin() + (long) (a + halfSecond) }, guess()).thdPlusNoiseDb());
    if (! all.empty())
    {
        std::sort (all.begin(), all.end());
        // For an even count this is the upper of the two middle values: of 18 half seconds, the
        // tenth smallest.
        v.medianDb = all[all.size() / 2];
        if (v.medianDb >= rules.medianDb)
            fault (LiveFault::median, "the median half second at %.1f dB THD+N, not below %.1f dB", v.medianDb, rules.medianDb);
    }

    // The pitch, from the latest stretch clear of every seam; where others left none clear, the
    // stretch says nothing of the bridge.
    const auto pitchLength = (size_t) (rules.pitchSeconds * rate);
    if (const auto stretch = lastClean (pitchLength, from, to, clean); ! stretch.empty())
    {
        v.pitch = fitSine (stretch, guess());
        // The fit gives cycles per sample, so times the rate it is in Hz; the frequency actually
        // sent is taken off. With no offset, 1000.03 Hz reads as +30 ppm.
        v.pitchPpm = (v.pitch.frequency * rate - toneHz * (1.0 + offset * 1e-6)) / toneHz * 1e6;
        if (std::abs (v.pitchPpm) > rules.pitchPpm)
            fault (LiveFault::pitch, "the pitch %+.2f ppm off, beyond %.0f ppm", v.pitchPpm, rules.pitchPpm);
    }
    else if (! std::isnan (rules.pitchPpm))
    {
        // Searches again without the bridge's own seams. If that finds nothing either, others'
        // disturbances or a short stretch are the reason and no fault is raised; otherwise the
        // bridge itself spoilt the stretch.
        if (lastClean (pitchLength, from, to, onTone).empty())
            v.excusedShare = 1.0;
        else
            fault (LiveFault::noPitch, "no %.1f s clear of the bridge's own events and gaps to take the pitch from", rules.pitchSeconds);
    }

    // The bridge's own events, where none of others' disturbances reaches them.
    if (rules.bridgeEvents)
        for (const Span& e : events)
            if (e.to + anyOnTone.after > from && e.from < to + anyOnTone.before && ! anyIn (onTone, e.from, e.to + 1))
                fault (LiveFault::bridgeEvent, "an underrun, skip or insert of the bridge's own between %.2f s and %.2f s",
                       (double) e.from / rate, (double) e.to / rate);

    // How much of the stretch lay out of reach, by the reach of what was judged.
    if (rules.gaps || rules.clicks)
        v.excusedShare = std::max (v.excusedShare, shareOf (onSamples, from, to));
    // Taking the larger share keeps a 1.0 set by the pitch. One seam well inside a 9 s stretch
    // excuses about 0.2 s of samples but 2.1 s of the tone, so the tone's share prevails when both
    // are judged.
    if (! std::isnan (rules.worstDb) || rules.bridgeEvents)
        v.excusedShare = std::max (v.excusedShare, shareOf (onTone, from, to));
    return v;
}

void expectNoFaults (const LiveVerdict& verdict)
{
    // ADD_FAILURE does not end the test, so all the faults are reported together.
    for (const auto& f : verdict.faults)
        ADD_FAILURE() << f.text << "\n  " << verdict.describe();
}

} // namespace vellumtone::test
