/* A receiver as a third-party program writes it: C, voicebus.h and the shared library, nothing
   of the project's. reader_bench runs it as a process of its own against its forked sender:

       header_only_reader SEGMENT SECONDS

   It waits with voicebus_wait (r, 1, 200), then voicebus_read, for SECONDS, notes for each
   block that starts among the samples delivered how long after its publish (stamped in its
   first two samples by the sender, ns on CLOCK_MONOTONIC) it was delivered, and prints one line:

       p50_us p99_us max_us blocks cpu_pct seconds looks blocks_seen wakeups

   cpu_pct is this process's whole CPU (RUSAGE_SELF: every thread, the library's included) over
   its whole life, against the wall time from its start to just before it prints. */

#include <voicebus.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static uint64_t monotonic_ns (void)
{
    struct timespec ts;
    clock_gettime (CLOCK_MONOTONIC, &ts);
    return (uint64_t) ts.tv_sec * 1000000000u + (uint64_t) ts.tv_nsec;
}

static int by_value (const void* a, const void* b)
{
    const double x = *(const double*) a, y = *(const double*) b;
    return x < y ? -1 : x > y;
}

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf (stderr, "usage: header_only_reader SEGMENT SECONDS\n");
        return 2;
    }

    const uint64_t started = monotonic_ns();
    const uint64_t end = started + (uint64_t) (atof (argv[2]) * 1e9);
    voicebus_reader* r = NULL;
    const int error = voicebus_open_named (argv[1], VOICEBUS_OPEN_EXISTING, &r);

    if (error != VOICEBUS_OK)
    {
        fprintf (stderr, "%s: %s\n", argv[1], voicebus_strerror (error));
        return 1;
    }

    static float samples[VOICEBUS_RING_SAMPLES];
    const size_t most = (size_t) (atof (argv[2]) * 48000.0 / 512.0) + 1000;
    double* latencies = malloc (most * sizeof (double));
    size_t noted = 0;
    uint64_t delivered = 0;

    while (latencies != NULL && monotonic_ns() < end)
    {
        voicebus_wait (r, 1, 200);
        const long n = voicebus_read (r, samples, VOICEBUS_RING_SAMPLES);
        const uint64_t now = monotonic_ns();

        for (long i = 0; i < n; ++i, ++delivered)
            if (delivered % 512 == 0 && i + 1 < n && noted < most)
            {
                uint64_t published = 0;
                memcpy (&published, samples + i, sizeof (published));
                latencies[noted++] = (double) (now - published) * 1e-3;
            }
    }

    voicebus_stats s;
    memset (&s, 0, sizeof (s));
    voicebus_get_stats (r, &s, sizeof (s));
    voicebus_close (r);

    struct rusage usage;
    getrusage (RUSAGE_SELF, &usage);
    const double cpu = (double) (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    const double wall = (double) (monotonic_ns() - started) * 1e-9;

    if (noted < 10)
    {
        fprintf (stderr, "too few blocks arrived\n");
        return 1;
    }

    qsort (latencies, noted, sizeof (double), by_value);
    printf ("%.1f %.1f %.1f %zu %.4f %.3f %llu %llu %llu\n", latencies[(size_t) (0.50 * (double) (noted - 1))],
            latencies[(size_t) (0.99 * (double) (noted - 1))], latencies[noted - 1], noted, 100.0 * cpu / wall, wall,
            (unsigned long long) s.looks, (unsigned long long) s.blocks, (unsigned long long) s.wakeups);
    free (latencies);
    return 0;
}
