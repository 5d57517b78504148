#include "BridgeFeed.h"

#include "BridgeCommand.h"
#include "BridgeFigures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace vellumtone
{

StatusLine::StatusLine (bool beQuiet, double every, bool asJson)
    : quiet (beQuiet), json (asJson), live (! asJson && ::isatty (STDERR_FILENO) != 0), interval (every) {}

StatusLine::~StatusLine()
{
    if (shownLive)
        std::fprintf (stderr, "\n");
}

void StatusLine::show (const char* server, const BridgeEngine::Status& s, std::uint64_t lost, std::uint64_t xruns)
{
    if (quiet)
        return;

    const auto now = Clock::now();
    const std::array<std::uint64_t, 8> counts { s.underruns, s.skips, s.inserts, lost, xruns, (std::uint64_t) s.senderRate,
                                                (std::uint64_t) s.running, (std::uint64_t) s.locked };
    const bool changed = counts != lastCounts;

    if (live ? now < next : ! changed && now < next)
        return;

    lastCounts = counts;
    next = now + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (live ? 0.25 : interval));

    if (json)
    {
        std::fprintf (stderr, "%s\n", jsonLine (figuresOf (server, s, lost, xruns)).c_str());
        std::fflush (stderr);
        return;
    }

    std::fprintf (stderr, "%ssender %6.0f Hz | %s %6.0f Hz | ratio %.6f | fill %6.2f ms | drift %+8.2f ppm | "
                          "underruns %llu | skips %llu | inserts %llu | lost %llu | xruns %llu%s",
                  live ? "\r" : "", s.senderRate, server, s.outputRate, s.ratio, s.fillMs, s.driftPpm,
                  (unsigned long long) s.underruns, (unsigned long long) s.skips, (unsigned long long) s.inserts,
                  (unsigned long long) lost, (unsigned long long) xruns, live ? "   " : "\n");
    std::fflush (stderr);
    shownLive = live;
}

void StatusLine::say (const std::string& text)
{
    if (shownLive)
        std::fprintf (stderr, "\n");
    shownLive = false;
    if (json)
        std::fprintf (stderr, "%s\n", jsonLine (eventOf (text)).c_str());
    else
        std::fprintf (stderr, "voicebus: %s\n", text.c_str());
    std::fflush (stderr);
}

void pauseFor (double seconds, ServiceNotifier& service, const std::atomic<bool>& stopRequested)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds);

    while (! stopRequested.load() && std::chrono::steady_clock::now() < until)
    {
        service.alive();
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

namespace
{
    constexpr double jitterRoomRealtime = 0.005, jitterRoomOther = 0.015;   // seconds

    /** Drops what landed while nothing fed (no session, or the bus unreadable): it was due
        while nobody could play it. The reader counts what it overwrote meanwhile as lost; the
        bridge did not read those too late, it did not feed at all, so they are not counted. */
    void catchUp (Feed& f)
    {
        for (int i = 0; i < 4 && voicebus_read (f.reader.get(), f.samples.data(), (long) f.samples.size()) > 0; ++i) {}

        voicebus_stats stats {};
        voicebus_get_stats (f.reader.get(), &stats, sizeof (stats));
        f.readerLost = stats.lost;
    }
}

SessionEnd feed (BridgeOutput& output, Feed& f, const BridgeOptions& o, StatusLine& line, ServiceNotifier& service,
                 const std::atomic<bool>& stopRequested)
{
    BridgeEngine& engine = output.engine;
    bool rateUsable = f.senderRate > 0.0 && engine.setSenderRate (f.senderRate);
    double largestPeriod = 0.0, reportedLatency = 0.0;
    const auto say = [&line] (const std::string& text) { line.say (text); };
    catchUp (f);

    while (! stopRequested.load() && ! output.gone())
    {
        service.alive();
        output.tend (say);

        long n = voicebus_wait (f.reader.get(), 1, 50);
        std::int64_t arrivalNs = 0;

        if (n >= 0 || n == VOICEBUS_ERR_TIMEOUT)
            n = voicebus_read_timed (f.reader.get(), f.samples.data(), (long) f.samples.size(), nullptr, &arrivalNs);

        if (n < 0 && n != VOICEBUS_ERR_INTERRUPTED)
        {
            // A segment of another format, or one we may not read: one line, then a look once
            // a second, then less often, up to every ten seconds.
            if (n != f.lastError)
                line.say (std::string ("can't read bus ") + (char) ('A' + o.bus) + ": " + voicebus_strerror ((int) n) + "; trying again");
            f.lastError = (int) n;
            f.backOff = std::clamp (f.backOff * 2.0, 1.0, 10.0);
            pauseFor (f.backOff, service, stopRequested);
            catchUp (f);
            continue;
        }

        if (f.lastError != 0)
            line.say (std::string ("bus ") + (char) ('A' + o.bus) + " is readable again");
        f.lastError = 0;
        f.backOff = 0.0;

        voicebus_stats stats {};
        voicebus_get_stats (f.reader.get(), &stats, sizeof (stats));

        if (stats.sample_rate != f.senderRate)
        {
            // A new set-up; the engine starts afresh with it. A rate nobody could mean (a foreign
            // or broken header) is not taken up, and what comes meanwhile is not fed.
            f.senderRate = stats.sample_rate;
            f.readsSeen = 0;
            rateUsable = engine.setSenderRate (f.senderRate);
        }

        if (output.takeRateChange())
            engine.setOutputRate (output.rate());

        if (stats.lost != f.readerLost)
        {
            f.lost += stats.lost - f.readerLost;
            f.readerLost = stats.lost;
            engine.senderSamplesLost();
        }

        if (n > 0 && rateUsable)
        {
            engine.push (f.samples.data(), (std::uint32_t) n, (std::uint64_t) (arrivalNs / 1000));
            f.recentReads[f.readsSeen++ % f.recentReads.size()] = (std::uint32_t) n;
        }

        // The target fill: --latency, or what the stream needs: a whole sender block may arrive
        // at once and a whole period is taken at once, plus room for this thread's scheduling
        // jitter (at real-time priority it wakes within a millisecond or so; without, it waits
        // behind whatever else runs, for ten milliseconds and more on a busy machine). It
        // follows the largest period seen, so that a graph whose period shrinks and grows back
        // (PipeWire's quantum, as applications come and go) never has to make room again.
        if (rateUsable && f.readsSeen > 0 && output.period() > 0)
        {
            auto reads = f.recentReads;
            const auto known = (long) std::min (f.readsSeen, reads.size());
            std::nth_element (reads.begin(), reads.begin() + known / 2, reads.begin() + known);
            const double block = (double) reads[(std::size_t) known / 2] / f.senderRate;
            largestPeriod = std::max (largestPeriod, (double) output.period() / output.rate());
            const double needed = block + largestPeriod + (output.feedingRealtime() ? jitterRoomRealtime : jitterRoomOther);
            engine.setTargetFill (std::max (o.latencyMs * 1e-3, needed));

            if (const double latency = engine.status().latencyMs; std::abs (latency - reportedLatency) > 0.5)
            {
                reportedLatency = latency;
                output.reportLatency (latency);
            }
        }

        engine.collectGarbage();
        output.lostSoFar.store (f.lost, std::memory_order_relaxed);
        line.show (output.server(), engine.status(), f.lost, output.xruns());
    }

    return stopRequested.load() ? SessionEnd::stopped : SessionEnd::serverGone;
}

} // namespace vellumtone
