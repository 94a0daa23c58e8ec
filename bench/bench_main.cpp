// vorn_bench's main: Google Benchmark's console output, then the serial
// loopback goals, each figure next to its pty twin from the same run and the
// ratio the goal is about. Rates are decimal (1 MB/s = 10^6 bytes/s), as
// the USB bulk limit is: 13 packets of 512 bytes per 125 us = 53.248 MB/s.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double kBulkLimit = 53.248e6; // bytes per second

// One benchmark's figures, kept under its function name for the goal lines printed in Finalize.
struct Figure {
    double seconds = 0;        // real time per iteration
    double bytesPerSecond = 0; // 0 when the benchmark counts no bytes
    // Empty unless the run reported a "utilisation" counter; only the paced pump line needs it.
    std::optional<double> utilisation;
};

class GoalReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, as the library's own main does by default.
    GoalReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // Error runs and aggregates such as means and medians are skipped, so only plain iteration
    // runs feed the goals; a later run under the same name replaces the earlier one. Real time is
    // in the run's unit, so 150 in microseconds divided by the multiplier of 10^6 gives 0.00015 s.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            Figure f;
            f.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) f.bytesPerSecond = it->second;
            if (auto it = run.counters.find("utilisation"); it != run.counters.end()) f.utilisation = it->second;
            figures_[run.run_name.function_name] = f;
        }
    }

    // Runs after the console table is complete. Nothing is added when no Serial benchmark ran, and
    // each goal line needs both twins, so filtering out the pty half drops that line.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const Figure *s64k = Find("SerialLoopback64K"), *p64k = Find("PtyLoopback64K");
        const Figure *s1 = Find("SerialRoundTrip1"), *p1 = Find("PtyRoundTrip1");
        const Figure *s64 = Find("SerialLoopback64B"), *p64 = Find("PtyLoopback64B");
        const Figure *paced = Find("SerialPacedPump");
        if (!s64k && !s1 && !s64 && !paced) return;
        std::printf("\nserial_loopback goals (decimal MB/s; the pty pair measured in the same run)\n");
        if (s64k && p64k) {
            double vsPty = s64k->bytesPerSecond / p64k->bytesPerSecond;
            // For example, 600 MB/s against the 53.248 MB/s limit is 11.27x, so the 64 KiB goal is
            // met only if the pty pair also ran at 200 MB/s or less.
            double vsLimit = s64k->bytesPerSecond / kBulkLimit;
            Line("64 KiB loopback", Rate(s64k->bytesPerSecond), Rate(p64k->bytesPerSecond),
                 Ratio(vsPty, "pty") + ", " + Ratio(vsLimit, "bulk limit"), ">= 10x limit, >= 3x pty",
                 vsLimit >= 10 && vsPty >= 3);
        }
        if (s1 && p1) {
            // Time per iteration, not rate, so here a lower ratio is better, and the goal is a
            // ceiling.
            double vsPty = s1->seconds / p1->seconds;
            Line("1-byte round trip", Micro(s1->seconds), Micro(p1->seconds), Ratio(vsPty, "pty"), "<= 2x pty",
                 vsPty <= 2);
        }
        if (s64 && p64) {
            double vsPty = s64->bytesPerSecond / p64->bytesPerSecond;
            Line("64-byte writes", Rate(s64->bytesPerSecond), Rate(p64->bytesPerSecond), Ratio(vsPty, "pty"),
                 ">= 1x pty", vsPty >= 1);
        }
        if (paced && paced->utilisation) {
            char share[32];
            std::snprintf(share, sizeof share, "%.2f %%", *paced->utilisation * 100);
            Line("paced pump", share, "-", "share of 53.248 MB/s", ">= 99 %", *paced->utilisation >= 0.99);
        }
    }

private:
    // The returned pointers stay valid through Finalize because the map is not changed after the
    // runs are reported.
    const Figure *Find(const std::string &name) const
    {
        auto it = figures_.find(name);
        return it == figures_.end() ? nullptr : &it->second;
    }
    static std::string Rate(double bytesPerSecond)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f MB/s", bytesPerSecond / 1e6);
        return text;
    }
    static std::string Micro(double seconds)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
        return text;
    }
    static std::string Ratio(double ratio, const char *of)
    {
        char text[48];
        std::snprintf(text, sizeof text, "%.2fx %s", ratio, of);
        return text;
    }
    static void Line(const char *what, const std::string &vorn, const std::string &pty, const std::string &ratio,
                     const char *goal, bool met)
    {
        // Fixed column widths keep the goal lines aligned, as long as the strings fit those
        // widths.
        std::printf("  %-18s %-12s pty %-12s %-30s goal %-24s %s\n", what, vorn.c_str(), pty.c_str(), ratio.c_str(),
                    goal, met ? "met" : "missed");
    }

    std::map<std::string, Figure> figures_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags the library knows; anything left is reported and the program
    // exits with 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
