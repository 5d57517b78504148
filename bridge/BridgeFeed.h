#pragma once

// The bridge's feeding loop (the thread that runs `voicebus bridge`): it reads the bus as blocks
// land and hands them to the engine with the times the reader saw them land, sets the engine's
// target fill from the sender's block and the output's period, and keeps the status line. The
// same for every backend; the bus stays open across sessions.

#include "BridgeOutput.h"
#include "ServiceNotifier.h"
#include "voicebus.h"
#include "voicebus/VoiceBusFormat.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vellumtone
{

struct BridgeOptions;

/** The live line: on a terminal, redrawn four times a second; otherwise (a journal) one line
    whenever what it counts changes, and every `every` seconds besides. With `json`, every line,
    events too, is one JSON object (BridgeFigures), never redrawn. */
class StatusLine
{
public:
    StatusLine (bool quiet, double every, bool json = false);
    ~StatusLine();

    StatusLine (const StatusLine&) = delete;
    StatusLine& operator= (const StatusLine&) = delete;

    void show (const char* server, const BridgeEngine::Status& s, std::uint64_t lost, std::uint64_t xruns);

    /** A line of its own (an event), not drawn over. */
    void say (const std::string& text);

private:
    using Clock = std::chrono::steady_clock;

    const bool quiet, json, live;
    const double interval;
    bool shownLive = false;
    Clock::time_point next {};
    std::array<std::uint64_t, 8> lastCounts {};
};

/** The bus and what the feeding loop last knew of it: outlives the sessions. */
struct Feed
{
    struct ReaderCloser { void operator() (voicebus_reader* r) const { voicebus_close (r); } };

    std::unique_ptr<voicebus_reader, ReaderCloser> reader;
    double senderRate = 0.0;
    std::uint64_t readerLost = 0;   // the reader's count of lost samples, as last seen
    std::uint64_t lost = 0;         // of those, the ones read too late while feeding: the status line's
    int lastError = 0;
    double backOff = 0.0;
    // The sender's block size, as the median of the last reads: a read that took two blocks at
    // once (this thread was late) must not move the target.
    std::array<std::uint32_t, 9> recentReads {};
    std::size_t readsSeen = 0;
    std::vector<float> samples = std::vector<float> (kVoiceBusRingSize);
};

enum class SessionEnd { stopped, serverGone };

/** Feeds one session until a stop is asked for or its server goes away, telling the service
    manager that this thread is alive each time round. */
SessionEnd feed (BridgeOutput& output, Feed& f, const BridgeOptions& o, StatusLine& line, ServiceNotifier& service,
                 const std::atomic<bool>& stopRequested);

/** Sleeps about `seconds`, waking early when a stop is asked for, and alive meanwhile. */
void pauseFor (double seconds, ServiceNotifier& service, const std::atomic<bool>& stopRequested);

} // namespace vellumtone
