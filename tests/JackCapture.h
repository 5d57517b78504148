#pragma once

// A JACK client that records what reaches its input port (on jackd, or on PipeWire under
// pw-jack), with what others disturbed beside it: the server's xruns, the graph's skipped
// cycles, the stretches in which a sender was held up; and the bridge's own events, as a watch
// of its live line tells them. Its recording is judged by LiveJudge. And the JACK client calls
// the bridge's live tests wait on.

#include "LiveJudge.h"

#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumtone::test
{

/** A JACK client with one input port that records into memory it allocated beforehand. */
struct Capture
{
    explicit Capture (double seconds) : samples ((size_t) (seconds * 48000.0) + 48000)
    {
        client = jack_client_open ("vt_capture", JackNoStartServer, nullptr);
        if (client == nullptr)
            return;
        port = jack_port_register (client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback (client, [] (jack_nframes_t n, void* arg) {
            auto& c = *static_cast<Capture*> (arg);
            const auto* in = static_cast<const float*> (jack_port_get_buffer (c.port, n));
            const size_t at = c.count.load (std::memory_order_relaxed);

            // A graph that skipped cycles (PipeWire does while it changes its quantum)
            // leaves a seam in what was captured, whatever the bridge did: noted.
            const jack_nframes_t frame = jack_last_frame_time (c.client);
            if (c.framesSeen && frame != c.nextFrame)
            {
                const auto k = c.frameJumps.load (std::memory_order_relaxed);
                if (k < c.frameJumpMarks.size())
                {
                    c.frameJumpMarks[k].store (at, std::memory_order_relaxed);
                    c.frameJumps.store (k + 1, std::memory_order_release);
                }
            }
            c.nextFrame = frame + n;
            c.framesSeen = true;
            const size_t k = std::min<size_t> (n, c.samples.size() - at);
            std::copy (in, in + k, c.samples.begin() + (long) at);
            c.count.store (at + k, std::memory_order_release);
            return 0;
        }, this);
        // An xrun may leave a seam in what was captured, whoever caused it: where the
        // capture stood is noted (on JACK's notification thread, not the process one).
        jack_set_xrun_callback (client, [] (void* arg) {
            auto& c = *static_cast<Capture*> (arg);
            const std::lock_guard<std::mutex> lock (c.marksLock);
            c.xrunMarks.push_back (c.count.load (std::memory_order_acquire));
            return 0;
        }, this);
        jack_activate (client);
    }

    ~Capture()
    {
        if (client != nullptr)
            jack_client_close (client);
    }

    Capture (const Capture&) = delete;
    Capture& operator= (const Capture&) = delete;

    /** The last `seconds` recorded so far. */
    std::vector<float> last (double seconds) const
    {
        const size_t end = count.load (std::memory_order_acquire), n = std::min (end, (size_t) (seconds * 48000.0));
        return { samples.begin() + (long) (end - n), samples.begin() + (long) end };
    }

    /** The bridge's live line counted an underrun, a skip or an insert since `since` (a capture
        position): it happened in between. */
    void noteEvent (size_t since)
    {
        const std::lock_guard<std::mutex> lock (marksLock);
        eventSpans.push_back ({ since, count.load (std::memory_order_acquire) });
    }

    /** The sender's thread was held up since `since` (a capture position). */
    void noteSenderHeldUp (size_t since)
    {
        const std::lock_guard<std::mutex> lock (marksLock);
        heldUpSpans.push_back ({ since, count.load (std::memory_order_acquire) });
    }

    /** What was recorded so far, with everything noted beside it, to judge a tone sent
        `offsetPpm` fast (or slow). Without xrunsExcuse, an xrun the server reported excuses
        nothing: only the cycles the capture saw skipped do. */
    LiveJudge judge (double offsetPpm = 0.0, bool xrunsExcuse = true) const
    {
        LiveJudge judge (samples, count.load (std::memory_order_acquire), offsetPpm);
        const std::lock_guard<std::mutex> lock (marksLock);
        for (const size_t m : xrunMarks)
            if (xrunsExcuse)
                judge.graphSeam (m);
        for (size_t k = 0; k < frameJumps.load (std::memory_order_acquire); ++k)
            judge.graphSeam (frameJumpMarks[k].load (std::memory_order_relaxed));
        for (const Span& h : heldUpSpans)
            judge.senderHeldUp (h);
        for (const Span& e : eventSpans)
            judge.bridgeEvent (e);
        return judge;
    }

    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    std::vector<float> samples;
    std::atomic<size_t> count { 0 };
    mutable std::mutex marksLock;
    std::vector<size_t> xrunMarks;
    std::vector<Span> eventSpans, heldUpSpans;
    std::array<std::atomic<size_t>, 1024> frameJumpMarks {};   // the process callback's, lock-free
    std::atomic<size_t> frameJumps { 0 };
    jack_nframes_t nextFrame = 0;
    bool framesSeen = false;
};

/** Keeps libjack's messages (a server not found, a client closed) out of the tests' output. */
inline void silenceJackMessages()
{
    jack_set_error_function ([] (const char*) {});
    jack_set_info_function ([] (const char*) {});
}

/** Waits up to `seconds` for port `from` to be connected to `to`. */
inline bool connectedWithin (jack_client_t* client, const char* from, const char* to, double seconds)
{
    for (int i = 0; i < (int) (seconds * 20.0); ++i)
    {
        if (auto* port = jack_port_by_name (client, from); port != nullptr && jack_port_connected_to (port, to))
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return false;
}

/** Waits up to five seconds for a server to take a client; false if none does. */
inline bool serverAnswers()
{
    for (int i = 0; i < 100; ++i)
    {
        if (auto* probe = jack_client_open ("vt_probe", JackNoStartServer, nullptr))
        {
            jack_client_close (probe);
            return true;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return false;
}

} // namespace vellumtone::test
