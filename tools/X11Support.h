#pragma once

// The little X11 that the host tools need beyond JUCE: making a bare X server usable for
// hosted editors, starting one when there is none, and reading back what a window shows.

#include <cstdint>
#include <vector>

namespace vellumtone
{

/** JUCE 7.0.5 looks several window-manager atoms up with only_if_exists set, so under a bare X
    server with no window manager they are missing and adding a window fails with BadAtom.
    Interning them first, on a connection that stays open for the life of the process, makes a
    plain Xvfb enough for hosting a plug-in's editor. Returns false when there is no display. */
bool internWindowManagerAtoms();

/** The display numbers ensureDisplay tries, in order. Clear of :0, where X clients with no
    DISPLAY go (JUCE's among them), and below 99, where `xvfb-run -a` starts counting: a
    number both pick at once goes to whichever server binds it first, and the other fails. */
constexpr int firstOwnDisplay = 20;
constexpr int lastOwnDisplay = 98;

/** Starts a private Xvfb and points DISPLAY at it, when DISPLAY is not set. The server ends
    with the process, however it ends; call it from the main thread, since the server is also
    ended when the thread that started it ends. Returns false if one was needed and could not
    be started. */
bool ensureDisplay();

/** The pixels that window shows now (children included), as 0xAARRGGBB, row by row. */
bool captureWindow (unsigned long window, int width, int height, std::vector<std::uint32_t>& argb);

} // namespace vellumtone
