#pragma once

// The bridge's live line (`--status-every 1`, on stderr, written to a log) as the live tests
// read it: the latest line, its fields, and a watch that tells a capture about every underrun,
// skip and insert the line counts.

#include "JackCapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

namespace vellumtone::test
{

/** The last live line the bridge printed. */
inline std::string lastLine (const std::string& path)
{
    std::ifstream in (path);
    std::string line, last;
    while (std::getline (in, line))
        if (line.rfind ("sender", 0) == 0)
            last = line;
    return last;
}

/** The number after `name` in a live line; NAN where the line has none. */
inline double field (const std::string& line, const std::string& name)
{
    const auto at = line.find (name);
    return at == std::string::npos ? NAN : std::atof (line.c_str() + at + name.size());
}

/** Reads the bridge's live line ten times a second and tells the capture about every
    underrun and skip it counts, with the stretch in which it happened: since the line
    before the one that first showed it (lines come once a second), and a little more. */
struct EventWatch
{
    EventWatch (Capture& c, std::string logPath)
        : capture (c), path (std::move (logPath)), thread ([this] {
              std::string shown;
              double counted = 0.0;
              size_t previousLineAt = 0, lineAt = 0;

              while (! done.load())
              {
                  std::this_thread::sleep_for (std::chrono::milliseconds (100));
                  const auto line = lastLine (path);
                  if (line.empty() || line == shown)
                      continue;

                  previousLineAt = lineAt;
                  lineAt = capture.count.load (std::memory_order_acquire);
                  shown = line;

                  const double events = field (line, "underruns ") + field (line, "skips ") + field (line, "inserts ");
                  if (events > counted)
                      capture.noteEvent (previousLineAt > 7200 ? previousLineAt - 7200 : 0);
                  counted = std::max (counted, events);
              }
          })
    {
    }

    ~EventWatch()
    {
        done = true;
        thread.join();
    }

    Capture& capture;
    const std::string path;
    std::atomic<bool> done { false };
    std::thread thread;
};

} // namespace vellumtone::test
