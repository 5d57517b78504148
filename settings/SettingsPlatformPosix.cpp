#include "SettingsPlatform.h"
#include "XdgConfigFolder.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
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

    /** The name that path's symbolic links lead to, followed as the system follows them; path
        itself when it is no link, or names nothing yet. Empty for a loop or a broken path. */
    std::string withLinksFollowed (std::string path)
    {
        for (int hop = 0; hop < 40; ++hop)   // the system's own limit (ELOOP)
        {
            char link[PATH_MAX];
            const auto length = ::readlink (path.c_str(), link, sizeof (link));

            if (length < 0)
                return errno == EINVAL || errno == ENOENT ? path : std::string();

            if (length == 0 || (size_t) length == sizeof (link))
                return {};

            // Relative to the link's own folder, with any ".." left for the system to resolve.
            const std::string target (link, (size_t) length);
            path = target[0] == '/' ? target : path.substr (0, path.rfind ('/') + 1) + target;
        }

        return {};
    }
} // namespace

juce::File settingsBaseFolder()
{
    const auto* xdg = std::getenv ("XDG_CONFIG_HOME");
    const auto path = xdgConfigFolder (xdg != nullptr ? juce::String::fromUTF8 (xdg) : juce::String(), homeFolder());
    return path.isEmpty() ? juce::File() : juce::File (path);
}

bool readSettingsFile (const juce::File& file, juce::MemoryOutputStream& out)
{
    // Opening a device can have effects of its own, so only what stat shows as a regular file
    // is opened; fstat then checks what was opened, as the name may lead elsewhere by then.
    // O_NONBLOCK: opening a pipe must not wait for a writer.
    const auto path = file.getFullPathName();
    struct stat info {};

    if (::stat (path.toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return false;

    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

    if (fd < 0)
        return false;

    bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode);

    // Read to the end rather than to the size fstat gave: the file may be growing.
    for (size_t total = 0; ok;)
    {
        char buffer[16384];
        const auto got = ::read (fd, buffer, sizeof (buffer));

        if (got < 0 && errno == EINTR)
            continue;

        if (got <= 0)
        {
            ok = got == 0;
            break;
        }

        total += (size_t) got;
        ok = total <= maxSettingsFileBytes && out.write (buffer, (size_t) got);
    }

    ::close (fd);

    if (! ok)
        out.reset();

    return ok;
}

bool replaceFileDurably (const juce::File& target, const juce::String& text)
{
    const auto path = withLinksFollowed (target.getFullPathName().toStdString());
    const auto slash = path.rfind ('/');

    if (slash == std::string::npos)
        return false;

    const auto folder = slash == 0 ? std::string ("/") : path.substr (0, slash);
    const auto name = path.substr (slash + 1);
    const int dirFd = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (dirFd < 0)
        return false;

    // A fresh name that must not exist yet (O_EXCL), so a symlink planted under it is never
    // followed. It takes the permissions of the file it replaces, or else the user's default
    // ones (the umask's).
    struct stat replaced {};
    const bool replacing = ::fstatat (dirFd, name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0;
    const auto tempName = temporaryNameFor (juce::File (juce::String::fromUTF8 (path.c_str())));
    const int fd = ::openat (dirFd, tempName.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);

    if (fd < 0)
    {
        ::close (dirFd);
        return false;
    }

    const char* bytes = text.toRawUTF8();
    bool ok = (! replacing || ::fchmod (fd, replaced.st_mode & 0777) == 0)
              && writeAll (fd, bytes, std::strlen (bytes)) && ::fsync (fd) == 0;
    ok = ::close (fd) == 0 && ok;
    ok = ok && ::renameat (dirFd, tempName.toRawUTF8(), dirFd, name.c_str()) == 0;

    if (ok)
        ::fsync (dirFd);   // the rename itself must survive a crash too
    else
        ::unlinkat (dirFd, tempName.toRawUTF8(), 0);

    ::close (dirFd);
    return ok;
}

} // namespace vellumtone
