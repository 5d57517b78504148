// membarrier(2) with the private expedited command: an IPI-driven barrier on the CPUs that run
// this process's threads. Kernels or sandboxes without it make writers fall back to a fence.

#include "ProcessFence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vellumtone
{
namespace
{
    long membarrier (int command) noexcept { return ::syscall (__NR_membarrier, command, 0, 0); }
}

bool processFenceAvailable() noexcept
{
    static const bool available = membarrier (MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    return available;
}

void heavyFence() noexcept
{
    membarrier (MEMBARRIER_CMD_PRIVATE_EXPEDITED);
}

} // namespace vellumtone
