#include "BridgeFigures.h"

#include <algorithm>
#include <cmath>

namespace vellumtone
{
namespace
{
    /** x to `places` decimals, so that the text is short and says no more than is known. */
    double rounded (double x, int places)
    {
        const double scale = std::pow (10.0, places);
        return std::isfinite (x) ? std::round (x * scale) / scale : 0.0;
    }
}

nlohmann::ordered_json figuresOf (const char* server, const BridgeEngine::Status& s, std::uint64_t lost, std::uint64_t xruns)
{
    return {
        { "type", "status" },
        { "server", server },
        { "sender_rate", std::llround (s.senderRate) },
        { "output_rate", std::llround (s.outputRate) },
        { "ratio", rounded (s.ratio, 9) },
        { "fill_ms", rounded (s.fillMs, 3) },
        { "target_ms", rounded (s.targetMs, 3) },
        { "latency_ms", rounded (s.latencyMs, 3) },
        { "drift_ppm", rounded (s.driftPpm, 3) },
        { "running", s.running },
        { "locked", s.locked },
        { "underruns", s.underruns },
        { "skips", s.skips },
        { "inserts", s.inserts },
        { "lost", lost },
        { "xruns", xruns },
    };
}

nlohmann::ordered_json eventOf (const std::string& text) { return { { "type", "event" }, { "text", text } }; }

std::vector<std::pair<std::string, std::string>> propertiesOf (const nlohmann::ordered_json& figures)
{
    std::vector<std::pair<std::string, std::string>> properties;

    for (const auto& [name, value] : figures.items())
    {
        if (name == "type" || name == "server")
            continue;

        std::string key = "voicebus." + name;
        std::replace (key.begin(), key.end(), '_', '.');
        properties.emplace_back (std::move (key), jsonLine (value));
    }

    return properties;
}

std::string jsonLine (const nlohmann::ordered_json& value)
{
    return value.dump (-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace vellumtone
