#pragma once

// Counts every heap allocation a thread makes while it is being watched: malloc and its kin,
// and operator new, replaced for the whole program. Under AddressSanitizer, whose allocator
// must stay the only one, its allocation hook counts instead. Include it in exactly one source
// file of a test program.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

#if defined (__SANITIZE_ADDRESS__)
 #define VT_COUNT_WITH_SANITIZER_HOOK 1
// The one function of the sanitizer's allocator interface we need, declared here: gcc's
// runtime has it, but only clang ships the header.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, size_t),
                                                          void (*) (const volatile void*));
#endif

extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void* __libc_memalign (size_t, size_t);
extern "C" void __libc_free (void*);

namespace vellumtone::test
{
    inline thread_local bool watchingThisThread = false;
    inline std::atomic<long> allocationsSeen { 0 };

    // Out of line, so that a debugger can stop on exactly the counted allocations.
    [[gnu::noinline]] inline void countAllocation() noexcept { allocationsSeen.fetch_add (1, std::memory_order_relaxed); }

    inline void noteAllocation() noexcept
    {
        if (watchingThisThread)
            countAllocation();
    }

#if VT_COUNT_WITH_SANITIZER_HOOK
    inline void onSanitizerMalloc (const volatile void*, size_t) { noteAllocation(); }
    inline void onSanitizerFree (const volatile void*) {}
#endif

    /** Counts the allocations of the calling thread while it is alive (or until stop()). */
    struct AllocationCounter
    {
        AllocationCounter()
        {
#if VT_COUNT_WITH_SANITIZER_HOOK
            static const int installed = __sanitizer_install_malloc_and_free_hooks (onSanitizerMalloc, onSanitizerFree);
            (void) installed;
#endif
            allocationsSeen = 0;
            watchingThisThread = true;
        }
        ~AllocationCounter() { stop(); }
        void stop()          { watchingThisThread = false; }
        long count() const   { return allocationsSeen.load(); }
    };
}

#if ! VT_COUNT_WITH_SANITIZER_HOOK
extern "C" void* malloc (size_t n)                  { vellumtone::test::noteAllocation(); return __libc_malloc (n); }
extern "C" void* calloc (size_t n, size_t s)        { vellumtone::test::noteAllocation(); return __libc_calloc (n, s); }
extern "C" void* realloc (void* p, size_t n)        { vellumtone::test::noteAllocation(); return __libc_realloc (p, n); }
extern "C" void* memalign (size_t a, size_t n)      { vellumtone::test::noteAllocation(); return __libc_memalign (a, n); }
extern "C" void* aligned_alloc (size_t a, size_t n) { vellumtone::test::noteAllocation(); return __libc_memalign (a, n); }
extern "C" int posix_memalign (void** out, size_t a, size_t n)
{
    vellumtone::test::noteAllocation();
    *out = __libc_memalign (a, n);
    return *out != nullptr ? 0 : ENOMEM;
}
extern "C" void free (void* p) { __libc_free (p); }

void* operator new (size_t n)
{
    vellumtone::test::noteAllocation();

    if (void* p = __libc_malloc (n == 0 ? 1 : n))
        return p;

    throw std::bad_alloc();
}
void* operator new[] (size_t n) { return operator new (n); }
void operator delete (void* p) noexcept { __libc_free (p); }
void operator delete[] (void* p) noexcept { __libc_free (p); }
void operator delete (void* p, size_t) noexcept { __libc_free (p); }
void operator delete[] (void* p, size_t) noexcept { __libc_free (p); }
#endif
