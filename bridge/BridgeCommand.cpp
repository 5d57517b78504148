// `voicebus bridge BUS`: the bus's receiver on one side, an audio server on the other. The
// feeding loop (this thread, BridgeFeed) reads the bus and hands its blocks to the engine; the
// server's real-time callback (JackOutput, PipeWireOutput) asks the engine for each period and
// does nothing else.
//
// The bus is opened once; the server's side is a session that ends when the server goes away
// and starts again, under the same name (and, on JACK, with the same connections), when it is
// back.

#include "BridgeCommand.h"

#include "BridgeAnnouncement.h"
#include "BridgeFeed.h"
#include "JackOutput.h"
#include "PipeWireOutput.h"
#include "ServiceNotifier.h"
#include "voicebus.h"

#include <cctype>
#include <cstdlib>

namespace vellumtone
{
namespace
{
    /** Opens the backend asked for; by default JACK where a JACK server answers, else PipeWire. */
    OpenedOutput openOutput (const BridgeOptions& o, BridgeBackend backend)
    {
        if (backend == BridgeBackend::jack)
            return openJackOutput (o);
        if (backend == BridgeBackend::pipewire)
            return openPipeWireOutput (o);

        auto jack = openJackOutput (o);
        if (jack.output != nullptr || ! jack.noServer)
            return jack;

        auto pipewire = openPipeWireOutput (o);
        if (pipewire.output == nullptr && pipewire.noServer)
            pipewire.whyNot = "no JACK or PipeWire server is running (start one; --jack or --pipewire choose which is waited for)";
        return pipewire;
    }
} // namespace

std::optional<std::string> parseBridge (const std::vector<std::string>& args, BridgeOptions& o)
{
    if (args.empty() || args[0].size() != 1 || std::toupper ((unsigned char) args[0][0]) < 'A'
        || std::toupper ((unsigned char) args[0][0]) > 'H')
        return "bridge needs a bus letter A to H";

    o.bus = std::toupper ((unsigned char) args[0][0]) - 'A';
    o.clientName = std::string ("voicebus-") + (char) ('A' + o.bus);

    for (size_t i = 1; i < args.size(); ++i)
    {
        const auto& a = args[i];
        const bool hasValue = i + 1 < args.size();

        if (a == "--name" && hasValue)
            o.clientName = args[++i];
        else if (a == "--connect" && hasValue)
            o.connections.push_back (args[++i]);
        else if (a == "--latency" && hasValue)
        {
            char* end = nullptr;
            o.latencyMs = std::strtod (args[++i].c_str(), &end);
            if (end == args[i].c_str() || *end != '\0' || ! (o.latencyMs >= 1.0 && o.latencyMs <= 2000.0))
                return "bad --latency value " + args[i] + " (milliseconds, 1 to 2000)";
        }
        else if (a == "--jack")
            o.backend = BridgeBackend::jack;
        else if (a == "--pipewire")
            o.backend = BridgeBackend::pipewire;
        else if (a == "--once")
            o.once = true;
        else if (a == "--quiet")
            o.quiet = true;
        else if (a == "--json")
            o.json = true;
        else if (a == "--status-every" && hasValue)
        {
            char* end = nullptr;
            o.statusEvery = std::strtod (args[++i].c_str(), &end);
            if (end == args[i].c_str() || *end != '\0' || ! (o.statusEvery >= 0.1 && o.statusEvery <= 3600.0))
                return "bad --status-every value " + args[i] + " (seconds, 0.1 to 3600)";
        }
        else
            return "unknown or incomplete option " + a;
    }

    if (o.clientName.empty())
        return "--name needs a name";

    return std::nullopt;
}

int runBridge (const BridgeOptions& o, const std::atomic<bool>& stopRequested)
{
    StatusLine line (o.quiet, o.statusEvery, o.json);

    // Before any server sees it: a second bridge would be a second source of the same name.
    const BridgeClaim claim (o.bus);
    if (! claim.refusal().empty())
    {
        line.say (claim.refusal() + ": one bridge per bus");
        return 1;
    }
    ServiceNotifier service;
    Feed f;
    BridgeAnnouncement announcement (o.bus);
    BridgeBackend backend = o.backend;   // once a session ran, its server is the one waited for
    bool everConnected = false, serverWentAway = false;
    std::string lastFailure;

    while (! stopRequested.load())
    {
        auto session = openOutput (o, backend);

        if (session.output == nullptr)
        {
            // At the start, a missing server is the user's to fix: one line, status 1. Once
            // bridging, a server that went away is waited for (an update restarts it).
            if (! everConnected || o.once)
            {
                line.say (session.whyNot);
                return 1;
            }

            // Said once; a server that went away was said to be waited for already.
            if (session.whyNot != lastFailure && ! (session.noServer && serverWentAway))
                line.say (session.whyNot + "; waiting for it");
            lastFailure = session.whyNot;
            pauseFor (1.0, service, stopRequested);
            continue;
        }

        // The bus is opened once, after the first session has given this thread the real-time
        // priority it runs at: the reader's watcher, which stamps each block as it lands and
        // wakes this thread, takes the priority of the thread that opens the reader.
        if (f.reader == nullptr)
        {
            voicebus_reader* opened = nullptr;

            // Every block timed as it lands: the engine measures the sender by them.
            const std::string name = std::string (kVoiceBusNamePrefix) + (char) ('A' + o.bus);
            if (const int error = voicebus_open_named (name.c_str(), VOICEBUS_OPEN_EVERY_BLOCK_TIMED, &opened); error != VOICEBUS_OK)
            {
                line.say (std::string ("can't read bus ") + (char) ('A' + o.bus) + ": " + voicebus_strerror (error));
                return 1;
            }

            f.reader.reset (opened);
        }

        BridgeOutput& output = *session.output;
        everConnected = true;
        serverWentAway = false;
        lastFailure.clear();
        backend = output.backend();
        const std::string server = output.server();
        announcement.set ("bridged to " + output.where());
        line.say (std::string ("bridging bus ") + (char) ('A' + o.bus) + " to " + output.where() + " (Ctrl-C to stop)");
        service.ready();

        if (feed (output, f, o, line, service, stopRequested) == SessionEnd::stopped)
        {
            service.stopping();
            return 0;
        }

        session.output.reset();
        const std::string gone = "the " + server + " server went away";

        if (o.once)
        {
            line.say (gone);
            return 1;
        }

        line.say (gone + "; waiting for it to come back");
        announcement.set ("bridge waiting for the " + server + " server");
        serverWentAway = true;
    }

    return 0;
}

} // namespace vellumtone
