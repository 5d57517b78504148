/* Prints the peak level of voice bus A and the sender's clock drift, once a second for 5 s. */
#include <math.h>
#include <stdio.h>
#include <voicebus.h>

int main (void)
{
    voicebus_reader* bus;
    int error = voicebus_open ('A', &bus);
    if (error != VOICEBUS_OK) { fprintf (stderr, "voice bus A: %s\n", voicebus_strerror (error)); return 1; }

    static float samples[VOICEBUS_RING_SAMPLES];
    float peak = 0.0f;
    for (int tick = 1; tick <= 50; ++tick)
    {
        voicebus_wait (bus, 4800, 200);                 /* sleeps until ~100 ms of audio is there */
        long n = voicebus_read (bus, samples, VOICEBUS_RING_SAMPLES);
        for (long i = 0; i < n; ++i) peak = fmaxf (peak, fabsf (samples[i]));

        voicebus_stats s;
        if (tick % 10 == 0 && voicebus_get_stats (bus, &s, sizeof (s)) == VOICEBUS_OK)
        {
            printf ("peak %6.1f dBFS  %5.0f Hz  drift %+6.1f ppm  lost %llu\n", 20 * log10f (peak + 1e-9f),
                    s.sample_rate, s.drift_ppm, (unsigned long long) s.lost);
            peak = 0.0f;
        }
    }
    voicebus_close (bus);
    return 0;
}
