/*
 * Finds the per-user configuration folder from the environment, falling back on the password
 * database, and replaces a file's whole text in one step. The new text goes into a temporary file
 * beside the target, is flushed, and is then renamed over it, all relative to one open descriptor
 * of the folder. A failure up to and including the rename leaves the old target in place and
 * removes the temporary file.
 */
#include "SettingsPlatform.h"
#include "XdgConfigFolder.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumtone
{
namespace
{
    juce::String homeFolder()
    {
        if (const char* home = std::getenv ("HOME"); home != nullptr && *home == '/')
            return home;

        struct passwd entry {};
        struct passwd* found = nullptr;
        // The strings in entry point into this buffer, so the path must be copied into a
        // juce::String before returning. An entry that does not fit makes the call fail, which
        // gives an empty folder.
        char buffer[4096];

        if (::getpwuid_r (::getuid(), &entry, buffer, sizeof (buffer), &found) == 0
            && found != nullptr && found->pw_dir != nullptr)
            return found->pw_dir;

        return {};
    }

    bool writeAll (int fd, const char* data, size_t size)
    {
        while (size > 0)
        {
            const auto written = ::write (fd, data, size);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
                return false;

            // A write may take only part: 4 of 10 bytes leaves 6 for the next round.
            data += written;
            size -= (size_t) written;
        }

        return true;
    }
} // namespace

juce::File settingsBaseFolder()
{
    const auto* xdg = std::getenv ("XDG_CONFIG_HOME");
    const auto path = xdgConfigFolder (xdg != nullptr ? juce::String::fromUTF8 (xdg) : juce::String(), homeFolder());
    return path.isEmpty() ? juce::File() : juce::File (path);
}

bool replaceFileDurably (const juce::File& target, const juce::String& text)
{
    const auto folder = target.getParentDirectory().getFullPathName();
    const int dirFd = ::open (folder.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (dirFd < 0)
        return false;

    // A fresh name that must not exist yet (O_EXCL), so a symlink planted under it is never
    // followed; the umask gives the file the user's default permissions.
    const auto tempName = temporaryNameFor (target);
    const int fd = ::openat (dirFd, tempName.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);

    if (fd < 0)
    {
        ::close (dirFd);
        return false;
    }

    const char* bytes = text.toRawUTF8();
    bool ok = writeAll (fd, bytes, std::strlen (bytes)) && ::fsync (fd) == 0;
    // close stands first so that it runs even when writing failed.
    ok = ::close (fd) == 0 && ok;
    ok = ok && ::renameat (dirFd, tempName.toRawUTF8(), dirFd, target.getFileName().toRawUTF8()) == 0;

    if (ok)
        ::fsync (dirFd);   // the rename itself must survive a crash too
    else
        ::unlinkat (dirFd, tempName.toRawUTF8(), 0);

    ::close (dirFd);
    return ok;
}

} // namespace vellumtone
