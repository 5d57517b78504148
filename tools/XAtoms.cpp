#include "XAtoms.h"

#include <X11/Xlib.h>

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

} // namespace vellumtone
