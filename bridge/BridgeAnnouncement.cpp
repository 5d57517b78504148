/*
 * Keeps per-bus lock files in a private per-user folder, so that bridges exclude each other and
 * can be listed. A BridgeClaim holds an exclusive flock on its bus's file, while a
 * BridgeAnnouncement holds one on a status file whose single line it rewrites in place.
 * bridgesOf() tells live bridges from dead ones by trying those status locks. Closing the
 * descriptor releases a lock, so each object keeps its own open for as long as it lives.
 */
#include "BridgeAnnouncement.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumtone
{
namespace
{
    /** The folder, made if missing; empty if it is not ours alone (someone else's, a link). */
    std::string folder()
    {
        const char* runtime = std::getenv ("XDG_RUNTIME_DIR");
        const std::string path = runtime != nullptr && *runtime == '/' ? std::string (runtime) + "/voicebus"
                                                                        : "/tmp/voicebus-" + std::to_string (::getuid());
        ::mkdir (path.c_str(), 0700);

        // mkdir's result goes unchecked because the folder usually exists already; this test
        // decides. lstat looks at a link itself, not its target, and any group or other permission
        // bit refuses the folder: 0750 & 0077 leaves 0050.
        struct stat st {};
        if (::lstat (path.c_str(), &st) != 0 || ! S_ISDIR (st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
            return {};

        return path;
    }

    std::string prefixOf (int bus) { return std::string ("bridge-") + (char) ('A' + bus) + "."; }
}

BridgeClaim::BridgeClaim (int bus)
{
    const auto dir = folder();
    if (dir.empty())
        return;

    const std::string letter (1, (char) ('A' + bus));
    // Opened without O_TRUNC: the lock isn't held yet, and truncating would wipe the holder's
    // process id.
    fd = ::open ((dir + "/bus-" + letter + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);

    if (fd < 0)
        return;

    if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
    {
        const std::string pid = std::to_string (::getpid()) + "\n";
        if (::ftruncate (fd, 0) == 0)
            (void) ::pwrite (fd, pid.data(), pid.size(), 0);
        return;
    }

    // Saved before later calls can change errno. Only EWOULDBLOCK sets a refusal; after another
    // error the bus goes unclaimed.
    const int error = errno;
    if (error == EWOULDBLOCK)
    {
        // The holder writes its id once it has the lock: a moment after, it may not be there yet.
        char text[24] {};
        const auto n = ::pread (fd, text, sizeof (text) - 1, 0);
        const long holder = n > 0 ? std::strtol (text, nullptr, 10) : 0;
        why = "bus " + letter + " is already bridged" + (holder > 0 ? ", by process " + std::to_string (holder) : std::string());
    }

    ::close (fd);
    fd = -1;
}

BridgeClaim::~BridgeClaim()
{
    if (fd >= 0)
        ::close (fd);
}

BridgeAnnouncement::BridgeAnnouncement (int bus)
{
    if (const auto dir = folder(); ! dir.empty())
        path = dir + "/" + prefixOf (bus) + std::to_string (::getpid());
}

BridgeAnnouncement::~BridgeAnnouncement()
{
    if (fd >= 0)
    {
        ::unlink (path.c_str());
        ::close (fd);
    }
}

void BridgeAnnouncement::set (const std::string& what)
{
    if (path.empty())
        return;

    if (fd < 0)
    {
        // Locked under another name first, so that no status run finds it unlocked.
        const auto slash = path.rfind ('/');
        // "bridge-A.123" starts out as ".bridge-A.123", which bridgesOf()'s prefix test skips. The
        // rename keeps the same open file, and so its lock.
        const std::string unlocked = path.substr (0, slash + 1) + "." + path.substr (slash + 1);
        fd = ::open (unlocked.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);

        if (fd < 0 || ::flock (fd, LOCK_EX | LOCK_NB) != 0 || ::rename (unlocked.c_str(), path.c_str()) != 0)
        {
            if (fd >= 0)
            {
                ::unlink (unlocked.c_str());
                ::close (fd);
            }
            fd = -1;
            // An empty path makes every later set() return at once.
            path.clear();
            return;
        }
    }

    const std::string line = what + "\n";
    if (::ftruncate (fd, 0) == 0)
        (void) ::pwrite (fd, line.data(), line.size(), 0);
}

std::vector<std::string> bridgesOf (int bus)
{
    std::vector<std::string> found;
    const auto dir = folder();
    DIR* d = dir.empty() ? nullptr : ::opendir (dir.c_str());

    if (d == nullptr)
        return found;

    const auto prefix = prefixOf (bus);

    while (const dirent* entry = ::readdir (d))
    {
        const std::string name = entry->d_name;
        if (name.rfind (prefix, 0) != 0)
            continue;

        const std::string path = dir + "/" + name;
        const int fd = ::open (path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;

        // Shared, so that two status runs at once don't take each other's lock for a live
        // bridge's.
        if (::flock (fd, LOCK_SH | LOCK_NB) == 0)
        {
            ::unlink (path.c_str());   // nobody holds it: its bridge is gone
        }
        else
        {
            char text[512] {};
            const auto n = ::pread (fd, text, sizeof (text) - 1, 0);
            std::string line (text, n > 0 ? (size_t) n : 0);
            if (const auto end = line.find ('\n'); end != std::string::npos)
                line.resize (end);
            // Empty when read between set()'s truncate and its write; that bridge is left out this
            // time.
            if (! line.empty())
                found.push_back (line);
        }

        ::close (fd);
    }

    ::closedir (d);
    return found;
}

} // namespace vellumtone
