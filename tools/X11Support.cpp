#include "X11Support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumtone
{

bool internWindowManagerAtoms()
{
    static Display* const display = XOpenDisplay (nullptr);   // kept open: atoms live with their clients

    if (display == nullptr)
        return false;

    const char* const names[] = {
        "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
        "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL",
        "_NET_WM_WINDOW_TYPE_COMBO", "_MOTIF_WM_HINTS", "_NET_WM_ALLOWED_ACTIONS", "_NET_FRAME_EXTENTS",
        "_NET_WORKAREA", "_NET_WM_STATE_FULLSCREEN",
    };

    for (const char* name : names)
        XInternAtom (display, name, False);

    XSync (display, False);
    return true;
}

namespace
{
    pid_t xvfbPid = 0;

    void stopXvfb()
    {
        if (xvfbPid > 0)
        {
            ::kill (xvfbPid, SIGTERM);
            ::waitpid (xvfbPid, nullptr, 0);
            xvfbPid = 0;
        }
    }

    /** The display number a server started with -displayfd writes on fd once it accepts
        connections, or -1 if it ends first, writes something else, or is silent for `limit`. */
    int readDisplayNumber (int fd, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string text;

        while (text.find ('\n') == std::string::npos)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
            pollfd ready { fd, POLLIN, 0 };

            if (left.count() <= 0 || text.size() > 8)
                return -1;

            if (const int n = ::poll (&ready, 1, (int) left.count()); n <= 0)
            {
                if (n < 0 && errno == EINTR)
                    continue;
                return -1;
            }

            char chunk[16];
            const ssize_t got = ::read (fd, chunk, sizeof chunk);

            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return -1;   // the server ended without a display

            text.append (chunk, (size_t) got);
        }

        int number = 0;
        const auto end = text.find ('\n');

        if (end == 0 || end > 5)
            return -1;

        for (size_t i = 0; i < end; ++i)
        {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            number = number * 10 + (text[i] - '0');
        }

        return number;
    }

    /** An Xvfb on display `number`, started with -displayfd: its pid once it names that number
        on the pipe (it is then ready, and the number is its own), or -1 if it ends first (the
        number is taken) or stays silent. */
    pid_t startXvfb (const std::string& name, int number)
    {
        int channel[2];

        if (::pipe2 (channel, O_CLOEXEC) != 0)
            return -1;

        const pid_t parent = ::getpid();
        const auto writeEnd = std::to_string (channel[1]);
        const pid_t pid = ::fork();

        if (pid == 0)
        {
            // The server ends with its parent however the parent ends (atexit runs only on a
            // normal exit). The signal comes when the forking thread ends, which is why this
            // is called from the main thread; a parent gone before the request took effect is
            // caught by the check after it. A process group of its own keeps a terminal's
            // Ctrl-C from ending the server under a parent that is still saving its snapshot.
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);

            if (::getppid() != parent)
                ::_exit (127);

            ::setpgid (0, 0);
            ::fcntl (channel[1], F_SETFD, 0);   // the write end alone crosses exec
            ::execlp ("Xvfb", "Xvfb", name.c_str(), "-displayfd", writeEnd.c_str(), "-screen", "0", "1024x768x24",
                      "-nolisten", "tcp", (char*) nullptr);
            ::_exit (127);
        }

        ::close (channel[1]);

        if (pid < 0)
        {
            ::close (channel[0]);
            return -1;
        }

        // A loaded machine can take seconds to start a server; one that never says is ended.
        const int named = readDisplayNumber (channel[0], std::chrono::seconds (30));
        ::close (channel[0]);

        if (named != number)
        {
            ::kill (pid, SIGTERM);
            ::waitpid (pid, nullptr, 0);
            return -1;
        }

        return pid;
    }
}

bool ensureDisplay()
{
    if (const char* display = std::getenv ("DISPLAY"); display != nullptr && *display != 0)
        return true;

    // A server of ours on :0 would be every DISPLAY-less X client's too, ending under them.
    // A number whose lock or socket is there is skipped; one that is free when looked at can
    // still be taken by another server before ours binds it, which the server's own word
    // settles.
    for (int number = firstOwnDisplay; number <= lastOwnDisplay; ++number)
    {
        const auto taken = [number] (const char* prefix, const char* suffix) {
            const auto path = prefix + std::to_string (number) + suffix;
            return ::access (path.c_str(), F_OK) == 0;
        };

        if (taken ("/tmp/.X", "-lock") || taken ("/tmp/.X11-unix/X", ""))
            continue;

        // Appended, not `":" + std::to_string (...)`: GCC 12 at -O3 warns falsely (-Wrestrict)
        // on a literal prepended to a temporary string.
        std::string name (":");
        name += std::to_string (number);

        if (const pid_t pid = startXvfb (name, number); pid > 0)
        {
            xvfbPid = pid;
            std::atexit (stopXvfb);
            ::setenv ("DISPLAY", name.c_str(), 1);
            return true;
        }
    }

    return false;
}

bool captureWindow (unsigned long window, int width, int height, std::vector<std::uint32_t>& argb)
{
    Display* display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return false;

    XSync (display, False);
    XImage* image = XGetImage (display, (Window) window, 0, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);

    if (image == nullptr)
    {
        XCloseDisplay (display);
        return false;
    }

    argb.resize ((size_t) width * (size_t) height);

    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            argb[(size_t) (y * width + x)] = 0xFF000000u | ((std::uint32_t) XGetPixel (image, x, y) & 0x00FFFFFFu);

    XDestroyImage (image);
    XCloseDisplay (display);
    return true;
}

} // namespace vellumtone
