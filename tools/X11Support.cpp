#include "X11Support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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
}

bool ensureDisplay()
{
    if (const char* display = std::getenv ("DISPLAY"); display != nullptr && *display != 0)
        return true;

    for (int number = 90; number < 110; ++number)
    {
        const auto socket = "/tmp/.X11-unix/X" + std::to_string (number);
        struct stat info {};

        if (::stat (socket.c_str(), &info) == 0)
            continue;   // taken

        // Appended, not `":" + std::to_string (...)`: GCC 12 at -O3 warns falsely (-Wrestrict) on
        // a literal prepended to a temporary string.
        std::string name (":");
        name += std::to_string (number);
        const pid_t pid = ::fork();

        if (pid == 0)
        {
            ::execlp ("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", (char*) nullptr);
            ::_exit (127);
        }

        if (pid < 0)
            return false;

        for (int wait = 0; wait < 100; ++wait)
        {
            if (::stat (socket.c_str(), &info) == 0)
            {
                xvfbPid = pid;
                std::atexit (stopXvfb);
                ::setenv ("DISPLAY", name.c_str(), 1);
                return true;
            }

            if (::waitpid (pid, nullptr, WNOHANG) == pid)
                break;   // it exited: try the next number

            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }

        ::kill (pid, SIGTERM);
        ::waitpid (pid, nullptr, 0);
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
