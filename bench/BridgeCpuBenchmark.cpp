// What `voicebus bridge` costs on a live JACK server, against the floor: a minimal client of
// the same server that resamples a tone with VResampler at the bridge's filter length and
// nothing else. Both run as processes of their own on one jackd (dummy backend, 48 kHz, period
// 256, a server name of this run's own) while a sender in this process writes 512-sample
// blocks at 44.1 kHz, as the plug-in does, to bus F of a private /dev/shm. Each one's CPU
// (the time all its threads ran, from schedstat) and wake-ups (voluntary context switches) are read from
// /proc over the same seconds, one client after the other.
//
// VT_CPU_SECONDS (default 20) sets how long each is measured.

#include "RatioReporter.h"
#include "PrivateShm.h"
#include "voicebus/VoiceBus.h"

#include <jack/jack.h>
#include <zita-resampler/vresampler.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{
    constexpr double senderRate = 44100.0, outputRate = 48000.0;
    constexpr unsigned filterLength = 48;   // the bridge engine's hlen
    const std::string serverName = "vt_cpu_bench_" + std::to_string (::getpid());

    double seconds() { return std::getenv ("VT_CPU_SECONDS") ? std::atof (std::getenv ("VT_CPU_SECONDS")) : 20.0; }

    pid_t spawn (const std::vector<std::string>& argv)
    {
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back (const_cast<char*> (a.c_str()));
            args.push_back (nullptr);
            const int quiet = ::open ("/dev/null", O_WRONLY);
            ::dup2 (quiet, STDOUT_FILENO);
            ::dup2 (quiet, STDERR_FILENO);
            ::execvp (args[0], args.data());
            ::_exit (127);
        }
        return pid;
    }

    void stop (pid_t pid)
    {
        if (pid <= 0)
            return;
        ::kill (pid, SIGTERM);
        for (int i = 0; i < 100 && ::waitpid (pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for (20ms);
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }

    /** CPU seconds and voluntary context switches of all of a process's threads. */
    struct Usage
    {
        double cpu = 0.0;
        double wakeups = 0.0;
    };

    Usage usageOf (pid_t pid)
    {
        Usage u;
        const std::string base = "/proc/" + std::to_string (pid) + "/task";
        DIR* dir = ::opendir (base.c_str());
        if (dir == nullptr)
            return u;
        while (const dirent* e = ::readdir (dir))
        {
            if (e->d_name[0] == '.')
                continue;
            // schedstat's first field: the nanoseconds the thread has run (stat's utime and
            // stime count whole clock ticks, too coarse for a client at a percent of a core).
            std::ifstream schedstat (base + "/" + e->d_name + "/schedstat");
            double ranNs = 0.0;
            if (schedstat >> ranNs)
                u.cpu += ranNs * 1e-9;

            std::ifstream status (base + "/" + e->d_name + "/status");
            for (std::string line; std::getline (status, line);)
                if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                    u.wakeups += std::atof (line.c_str() + 24);
        }
        ::closedir (dir);
        return u;
    }

    /** The floor: a JACK client that resamples a tone from the sender's rate to the server's
        in its process callback, and does nothing else. Runs until killed. */
    int floorClient()
    {
        jack_client_t* client = jack_client_open ("vt_floor", JackNoStartServer, nullptr);
        if (client == nullptr)
            return 1;
        struct State
        {
            VResampler resampler;
            jack_port_t* port = nullptr;
            std::vector<float> in = std::vector<float> (8192);
            double phase = 0.0;
        } state;
        state.resampler.setup (outputRate / senderRate, 1, filterLength);
        state.port = jack_port_register (client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback (
            client,
            [] (jack_nframes_t n, void* arg) -> int {
                auto& s = *static_cast<State*> (arg);
                auto* out = static_cast<float*> (jack_port_get_buffer (s.port, n));
                s.resampler.out_data = out;
                s.resampler.out_count = n;
                while (s.resampler.out_count > 0)
                {
                    const unsigned k = 256;
                    for (unsigned i = 0; i < k; ++i)
                    {
                        s.in[i] = (float) (0.5 * std::sin (s.phase));
                        s.phase = std::fmod (s.phase + 2.0 * M_PI * 1000.0 / senderRate, 2.0 * M_PI);
                    }
                    s.resampler.inp_data = s.in.data();
                    s.resampler.inp_count = k;
                    s.resampler.process();
                }
                return 0;
            },
            &state);
        if (jack_activate (client) != 0)
            return 1;
        for (;;)
            ::pause();
    }

    bool serverAnswers()
    {
        for (int i = 0; i < 100; ++i)
        {
            if (jack_client_t* c = jack_client_open ("vt_probe", JackNoStartServer, nullptr))
            {
                jack_client_close (c);
                return true;
            }
            std::this_thread::sleep_for (50ms);
        }
        return false;
    }

    /** Measures one client process (started by start) over seconds(), after 3 s to settle. */
    void measure (benchmark::State& state, const std::function<pid_t()>& start)
    {
        const pid_t pid = start();
        std::this_thread::sleep_for (3s);
        Usage before {}, after {};
        const auto t0 = std::chrono::steady_clock::now();
        for (auto _ : state)
        {
            before = usageOf (pid);
            std::this_thread::sleep_for (std::chrono::duration<double> (seconds()));
            after = usageOf (pid);
            state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count());
        }
        const double span = seconds();
        const bool alive = ::waitpid (pid, nullptr, WNOHANG) == 0;
        stop (pid);
        if (! alive || after.cpu == 0.0)
        {
            state.SkipWithError ("the client did not run");
            return;
        }
        state.counters["cpu_percent"] = 100.0 * (after.cpu - before.cpu) / span;
        state.counters["wakeups_per_s"] = (after.wakeups - before.wakeups) / span;
    }

    void BM_FloorClient (benchmark::State& state)
    {
        measure (state, [] {
            const pid_t pid = ::fork();
            if (pid == 0)
                ::_exit (floorClient());
            return pid;
        });
    }

    void BM_Bridge (benchmark::State& state)
    {
        measure (state, [] { return spawn ({ VT_VOICEBUS, "bridge", "F", "--quiet" }); });
    }

    BENCHMARK (BM_FloorClient)->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);
    BENCHMARK (BM_Bridge)->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    std::string whyNot;
    if (! vellumtone::test::enterPrivateShm ("size=512m,mode=1777", &whyNot))
    {
        std::fprintf (stderr, "bridge_cpu_bench: no private /dev/shm (%s): not run\n", whyNot.c_str());
        return 0;
    }
    vellumtone::test::usePrivateSettingsFolder();
    ::setenv ("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);

    const pid_t jackd = spawn ({ "jackd", "-n", serverName, "--realtime", "-d", "dummy", "-r", "48000", "-p", "256" });
    if (! serverAnswers())
    {
        stop (jackd);
        std::fprintf (stderr, "bridge_cpu_bench: jackd did not come up: not run\n");
        return 0;
    }

    std::atomic<bool> done { false };
    std::thread sender ([&done] {
        vellumtone::VoiceBus bus;
        bus.open (5);
        std::vector<float> x (512);
        std::uint64_t sent = 0;
        const auto start = std::chrono::steady_clock::now();
        while (! done.load())
        {
            std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                                                       std::chrono::duration<double> ((double) (sent + 512) / senderRate)));
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] = (float) (0.5 * std::sin (2.0 * M_PI * 1000.0 * (double) (sent + i) / senderRate));
            sent += x.size();
            bus.writeBlock (x.data(), (int) x.size(), senderRate);
        }
        bus.close();
    });

    vellumtone::bench::RatioReporter reporter ([] (vellumtone::bench::RatioReporter& r) {
        r.ratio ("bridge / floor client, CPU", r.value ("BM_Bridge/iterations:1/manual_time", "cpu_percent"),
                 r.value ("BM_FloorClient/iterations:1/manual_time", "cpu_percent"), 1.3);
        r.ratio ("bridge / floor client, wake-ups", r.value ("BM_Bridge/iterations:1/manual_time", "wakeups_per_s"),
                 r.value ("BM_FloorClient/iterations:1/manual_time", "wakeups_per_s"));
    });
    benchmark::RunSpecifiedBenchmarks (&reporter);

    done = true;
    sender.join();
    stop (jackd);
    return 0;
}
