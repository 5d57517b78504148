// FlushProcessWriteBuffers: Windows' process-wide barrier, available since Vista.

#include "ProcessFence.h"

#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>

namespace vellumtone
{

bool processFenceAvailable() noexcept { return true; }
void heavyFence() noexcept { ::FlushProcessWriteBuffers(); }

} // namespace vellumtone
