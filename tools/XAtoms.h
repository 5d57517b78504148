#pragma once

namespace vellumtone
{

/** JUCE 7.0.5 looks several window-manager atoms up with only_if_exists set, so under a bare X
    server with no window manager they are missing and adding a window fails with BadAtom.
    Interning them first, on a connection that stays open for the life of the process, makes a
    plain Xvfb enough for hosting a plug-in's editor. Returns false when there is no display. */
bool internWindowManagerAtoms();

} // namespace vellumtone
