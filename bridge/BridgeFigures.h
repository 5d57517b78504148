#pragma once

// The bridge's figures, named once: what its status line says with --json (one JSON object a
// line) and what its PipeWire node carries as properties (seen by pw-dump and in `pactl list
// sources`). The README lists the names.

#include "bridge/BridgeEngine.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vellumtone
{

/** A status line as one JSON object: "type": "status", the server's name ("JACK", "PipeWire"),
    the rates, ratio, fill, target, latency and drift, and the event counts. */
nlohmann::ordered_json figuresOf (const char* server, const BridgeEngine::Status& s, std::uint64_t lost, std::uint64_t xruns);

/** An event line as one JSON object: "type": "event", "text": what happened, in words. */
nlohmann::ordered_json eventOf (const std::string& text);

/** The figures (figuresOf, without its type and server) as node properties: "fill_ms" is
    "voicebus.fill.ms", its value the number as JSON writes it. */
std::vector<std::pair<std::string, std::string>> propertiesOf (const nlohmann::ordered_json& figures);

/** One line of JSON text (no line break), whatever bytes its strings hold: what is not UTF-8
    becomes U+FFFD. */
std::string jsonLine (const nlohmann::ordered_json& value);

} // namespace vellumtone
