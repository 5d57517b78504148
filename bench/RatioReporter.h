#pragma once

// Google Benchmark's console table, followed by ratios of runs against baselines measured in
// the same run, so the figures hold on any machine. Each benchmark program says which ratios
// it wants in printRatios().

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vellumtone::bench
{

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    using Run = benchmark::BenchmarkReporter::Run;

    explicit RatioReporter (std::function<void (RatioReporter&)> printRatiosFn) : printRatios (std::move (printRatiosFn)) {}

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                results[run.benchmark_name()] = run;
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\nRatios (lower is better):\n");
        printRatios (*this);
    }

    /** A run's real time per iteration (ns), or one of its counters; negative when missing. */
    double value (const std::string& name, const std::string& counter = {}) const
    {
        const auto run = results.find (name);

        if (run == results.end())
            return -1.0;

        if (counter.empty())
            return run->second.GetAdjustedRealTime();

        const auto c = run->second.counters.find (counter);
        return c == run->second.counters.end() ? -1.0 : (double) c->second;
    }

    /** Prints measured / baseline, with the target when there is one (target <= 0: none). */
    void ratio (const std::string& label, double measured, double baseline, double target = 0.0) const
    {
        if (measured < 0.0 || baseline <= 0.0)
            return;

        const double r = measured / baseline;

        if (target > 0.0)
            std::printf ("  %-60s %7.3fx  (target <= %.2fx: %s)\n", label.c_str(), r, target, r <= target ? "met" : "MISSED");
        else
            std::printf ("  %-60s %7.3fx\n", label.c_str(), r);
    }

private:
    std::function<void (RatioReporter&)> printRatios;
    std::map<std::string, Run> results;
};

/** main() for a benchmark program that prints ratios. */
inline int runWithRatios (int argc, char** argv, std::function<void (RatioReporter&)> printRatios)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    RatioReporter reporter (std::move (printRatios));
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace vellumtone::bench
