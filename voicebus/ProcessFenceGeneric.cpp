// Systems without a process-wide barrier: writers take the full fence themselves.

#include "ProcessFence.h"

namespace vellumtone
{

bool processFenceAvailable() noexcept { return false; }
void heavyFence() noexcept {}

} // namespace vellumtone
