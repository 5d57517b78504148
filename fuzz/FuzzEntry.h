#pragma once

// libFuzzer's entry point, which it declares nowhere, and the one way a target reports a
// finding of its own (a broken promise rather than a crash): trap, so the input is saved.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);   // optional: called once, before any input

#define VT_FUZZ_CHECK(condition) \
    do { if (! (condition)) __builtin_trap(); } while (false)
