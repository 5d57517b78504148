#pragma once

// Which buses `voicebus bridge` carries, and where to, for `voicebus status`. Each running
// bridge keeps a file of one line in the user's runtime folder ($XDG_RUNTIME_DIR/voicebus, or
// /tmp/voicebus-UID where there is none), named after its bus and its process, and holds a
// lock on it for as long as it runs. A file whose lock nobody holds is left from a bridge that
// died: it is not shown, and it is removed.
//
// One bridge per bus: each bridge first claims its bus, by a lock on a file of the bus's own in
// the same folder (bus-A.lock), which holds the claimant's process id. The kernel lets the
// lock go when the process ends, however it ends; the file stays, and is never removed (a
// bridge that opened it must find the lock on the same file as the next one).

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

/** The claim on one bus, held while this lives. */
class BridgeClaim
{
public:
    explicit BridgeClaim (int bus);
    ~BridgeClaim();

    BridgeClaim (const BridgeClaim&) = delete;
    BridgeClaim& operator= (const BridgeClaim&) = delete;

    /** Empty when the bus is ours (or the folder can't be had: then it goes unclaimed), else
        why not, in words: "bus A is already bridged, by process 1234". */
    const std::string& refusal() const noexcept { return why; }

private:
    int fd = -1;
    std::string why;
};

/** What the running bridges of bus (0 for A) say they do, one entry each. */
std::vector<std::string> bridgesOf (int bus);

} // namespace vellumtone
