#pragma once

// Which buses `voicebus bridge` carries, and where to, for `voicebus status`. Each running
// bridge keeps a file of one line in the user's runtime folder ($XDG_RUNTIME_DIR/voicebus, or
// /tmp/voicebus-UID where there is none), named after its bus and its process, and holds a
// lock on it for as long as it runs. A file whose lock nobody holds is left from a bridge that
// died: it is not shown, and it is removed.

#include <string>
#include <vector>

namespace vellumtone
{

class BridgeAnnouncement
{
public:
    explicit BridgeAnnouncement (int bus);
    ~BridgeAnnouncement();

    BridgeAnnouncement (const BridgeAnnouncement&) = delete;
    BridgeAnnouncement& operator= (const BridgeAnnouncement&) = delete;

    /** What the bridge does now, in words ("PipeWire source voicebus-A"). Best effort: a
        folder that can't be written to leaves the bridge unannounced, and running. */
    void set (const std::string& what);

private:
    std::string path;
    int fd = -1;
};

/** What the running bridges of bus (0 for A) say they do, one entry each. */
std::vector<std::string> bridgesOf (int bus);

} // namespace vellumtone
