// Entering a /dev/shm of one's own, without the test framework: the fuzz targets that load
// the real plug-in module need it too.

#include "PrivateShm.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace vellumtone::test
{
namespace
{
    bool writeProcFile (const char* path, const std::string& text)
    {
        const int fd = ::open (path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = ::write (fd, text.data(), text.size()) == (ssize_t) text.size();
        ::close (fd);
        return ok;
    }

    bool fail (std::string* whyNot, const std::string& what)
    {
        if (whyNot != nullptr)
            *whyNot = what + ": " + std::strerror (errno);
        return false;
    }
}

bool enterPrivateShm (const char* tmpfsOptions, std::string* whyNot)
{
    if (::unshare (CLONE_NEWNS) != 0)
    {
        // Not root: a user namespace of our own grants the right to mount inside it. The user
        // keeps their own id, so ownership checks on segments still mean what they do outside.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();

        if (::unshare (CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return fail (whyNot, "unshare");

        if (! writeProcFile ("/proc/self/setgroups", "deny")
            || ! writeProcFile ("/proc/self/uid_map", std::to_string (uid) + " " + std::to_string (uid) + " 1")
            || ! writeProcFile ("/proc/self/gid_map", std::to_string (gid) + " " + std::to_string (gid) + " 1"))
            return fail (whyNot, "user namespace id maps");
    }

    // Nothing mounted here may leak back to the machine's namespace.
    if (::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail (whyNot, "making / private");

    if (::mount ("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, tmpfsOptions) != 0)
        return fail (whyNot, "mounting a tmpfs on /dev/shm");

    return true;
}

} // namespace vellumtone::test
