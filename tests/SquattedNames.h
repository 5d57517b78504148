#pragma once

// What another user, or a broken program, can put under a bus name in /dev/shm instead of a
// segment. Only for a private /dev/shm (PrivateShm.h): the names are made there as files.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vellumtone::test
{

enum class Squatter
{
    fifo,            // ours, mode 0600
    othersFifo,      // another user's, open to all (0666)
    directory,
    linkToZero,      // a symbolic link to /dev/zero
    linkToFifo,      // a symbolic link to a FIFO beside it
    socket           // a bound Unix socket
};

struct SquatterCase
{
    const char* what;
    Squatter kind;
};

/** Every kind of name that is not a regular file. */
inline constexpr SquatterCase nonRegularNames[] = {
    { "a FIFO", Squatter::fifo },
    { "another user's FIFO", Squatter::othersFifo },
    { "a directory", Squatter::directory },
    { "a symbolic link to /dev/zero", Squatter::linkToZero },
    { "a symbolic link to a FIFO", Squatter::linkToFifo },
    { "a Unix socket", Squatter::socket },
};

/** Whether this process may make kind (another user's things need root). */
inline bool canSquat (Squatter kind) { return kind != Squatter::othersFifo || ::geteuid() == 0; }

/** Puts kind under the shm name (no leading slash). Empty on success, else what failed. */
inline std::string squat (const std::string& name, Squatter kind)
{
    const std::string path = "/dev/shm/" + name;
    const auto failed = [&] (const char* what) { return std::string (what) + " " + path + ": " + std::strerror (errno); };

    switch (kind)
    {
        case Squatter::fifo:
            return ::mkfifo (path.c_str(), 0600) == 0 ? "" : failed ("mkfifo");

        case Squatter::othersFifo:
            if (::mkfifo (path.c_str(), 0666) != 0 || ::chmod (path.c_str(), 0666) != 0)
                return failed ("mkfifo");
            return ::chown (path.c_str(), 65534, 65534) == 0 ? "" : failed ("chown");

        case Squatter::directory:
            return ::mkdir (path.c_str(), 0700) == 0 ? "" : failed ("mkdir");

        case Squatter::linkToZero:
            return ::symlink ("/dev/zero", path.c_str()) == 0 ? "" : failed ("symlink");

        case Squatter::linkToFifo:
            if (::mkfifo ((path + ".fifo").c_str(), 0600) != 0)
                return failed ("mkfifo");
            return ::symlink ((path + ".fifo").c_str(), path.c_str()) == 0 ? "" : failed ("symlink");

        case Squatter::socket:
        {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
            const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
            const bool bound = fd >= 0 && ::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;
            const std::string result = bound ? "" : failed ("bind");
            if (fd >= 0)
                ::close (fd);   // the socket's name stays
            return result;
        }
    }

    return "unknown squatter";
}

/** Takes the squatter away again. */
inline void unsquat (const std::string& name)
{
    const std::string path = "/dev/shm/" + name;
    ::unlink ((path + ".fifo").c_str());

    if (::unlink (path.c_str()) != 0)
        ::rmdir (path.c_str());
}

/** Whether something (anything) is under the name. */
inline bool nameTaken (const std::string& name)
{
    struct stat info {};
    return ::lstat (("/dev/shm/" + name).c_str(), &info) == 0;
}

} // namespace vellumtone::test
