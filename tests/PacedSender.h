#pragma once

// A sender for the bridge's live tests: the sending side of the real bus, on a thread of its
// own, paced by a clock of its own.

#include "JackCapture.h"
#include "RealtimePriority.h"
#include "voicebus/VoiceBus.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vellumtone::test
{

/** A sender on its own thread: a 1 kHz tone in blocks of 512 (or another size, changed on
    the fly), paced by a clock running ppm fast or slow, with 0-2 ms of scheduling jitter
    (or as given).
    It can pause. Given a capture to tell, it notes there every stretch in which its own
    thread was held up (woke 3 ms or more after a block was due, more than the bridge's
    5 ms of room on a real-time server less its own wake-up's jitter): a bridge fed that
    late may run dry, and that is the sender's doing, not the bridge's. */
struct PacedSender
{
    /** realtime: the sending thread runs at SCHED_FIFO priority, as a DAW's audio thread does. */
    PacedSender (const std::string& prefix, double rate, double ppm, std::uint32_t firstBlock = 512, double jitterSeconds = 0.002,
                 bool realtime = false)
        : bus (prefix), block (firstBlock), thread ([this, rate, ppm, jitterSeconds, realtime] {
              if (realtime)
                  makeThisThreadRealtime (20);
              bus.open (5);
              std::vector<float> x (4096);
              std::uint64_t sent = 0;
              const auto start = std::chrono::steady_clock::now();
              unsigned seed = 3;

              while (! done.load())
              {
                  const std::uint32_t n = block.load();
                  seed = seed * 1103515245u + 12345u;
                  const double jitter = (double) (seed >> 16 & 0x7fff) / 32768.0 * jitterSeconds;
                  const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                                               std::chrono::duration<double> ((double) (sent + n) / (rate * (1.0 + ppm * 1e-6)) + jitter));
                  std::this_thread::sleep_until (due);
                  // Held up from when it was due to now.
                  if (const auto late = std::chrono::steady_clock::now() - due; late > std::chrono::milliseconds (3))
                      if (Capture* c = heldUpWatch.load(); c != nullptr)
                      {
                          const size_t at = c->count.load (std::memory_order_acquire);
                          const auto back = (size_t) (std::chrono::duration<double> (late).count() * 48000.0);
                          c->noteSenderHeldUp (at > back ? at - back : 0);
                      }
                  for (std::uint32_t i = 0; i < n; ++i)
                      x[i] = (float) (0.5 * std::sin (2.0 * M_PI * 1000.0 * (double) (sent + i) / rate));
                  sent += n;

                  if (! paused.load())
                      bus.writeBlock (x.data(), (int) n, rate);
              }
          })
    {
    }

    ~PacedSender()
    {
        done = true;
        thread.join();
    }

    VoiceBus bus;
    std::atomic<bool> done { false }, paused { false };
    std::atomic<std::uint32_t> block;   // samples per block, from the next block on
    std::atomic<Capture*> heldUpWatch { nullptr };
    std::thread thread;
};

} // namespace vellumtone::test
