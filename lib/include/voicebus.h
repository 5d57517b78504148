/* voicebus.h: read a Vellumtone voice bus from any program.

   A voice bus is a named shared-memory segment ("VellumtoneVoiceBus_A" .. "_H") into which
   the Vellumtone Audio Send plug-in writes a mono stream. A reader joins a bus at its current
   write position, keeps the bus's heartbeat moving (so the plug-in shows "Connected") and
   hands out the samples in order, counting any it was too late for.

   Plain C99, opaque handles and negative error codes; nothing is thrown across it. One reader
   may be used by one thread at a time; different readers are independent. */

#ifndef VOICEBUS_H
#define VOICEBUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(VOICEBUS_BUILDING_DLL)
 #define VOICEBUS_API __declspec(dllexport)
#elif defined(_WIN32) && ! defined(VOICEBUS_STATIC)
 #define VOICEBUS_API __declspec(dllimport)
#elif defined(__GNUC__)
 #define VOICEBUS_API __attribute__((visibility("default")))
#else
 #define VOICEBUS_API
#endif

#define VOICEBUS_VERSION_MAJOR 1
#define VOICEBUS_VERSION_MINOR 0

/* Error codes: every call that can fail returns 0 (or a count) on success, one of these on
   failure. voicebus_strerror names them. */
enum
{
    VOICEBUS_OK              =  0,
    VOICEBUS_ERR_ARGUMENT    = -1,  /* a null pointer, a bus letter outside A-H, ... */
    VOICEBUS_ERR_MEMORY      = -2,  /* out of memory */
    VOICEBUS_ERR_UNAVAILABLE = -3,  /* the segment can't be had: missing (with
                                       VOICEBUS_OPEN_EXISTING), another user's, too short, or
                                       /dev/shm is full */
    VOICEBUS_ERR_FOREIGN     = -4,  /* the segment belongs to another version of the format */
    VOICEBUS_ERR_TIMEOUT     = -5,  /* voicebus_wait: fewer samples than asked for in time */
    VOICEBUS_ERR_THREAD      = -6   /* the reader's heartbeat thread could not be started */
};

typedef struct voicebus_reader voicebus_reader;

typedef struct voicebus_stats
{
    double   sample_rate;   /* the header's rate; 0 before anything was sent */
    uint64_t received;      /* samples delivered since open */
    uint64_t lost;          /* samples overwritten before they could be delivered */
    double   drift_ppm;     /* the sender's measured clock against sample_rate; NAN until known */
    int      sender_active; /* the sender's words moved within the last 150 ms (blocks longer than that flicker it) */
} voicebus_stats;

/* Opens bus 'A'..'H' (either case) as its receiver. Joins at the current write position, so
   only samples written from then on are delivered. A missing segment is created and
   initialised, as the plug-in would, so a reader may start first. 0, or a negative error. */
VOICEBUS_API int voicebus_open (char bus, voicebus_reader** out);

/* Flags for voicebus_open_named. */
enum
{
    VOICEBUS_OPEN_EXISTING = 1,  /* never create the segment */
    VOICEBUS_OPEN_PASSIVE  = 2   /* observe only: never write the heartbeat (a monitor, not a
                                    receiver; the plug-in will not show "Connected") */
};

/* Like voicebus_open, for a segment given by its full name ("VellumtoneVoiceBus_C", or a
   private name of your own), with flags from above. */
VOICEBUS_API int voicebus_open_named (const char* segment_name, unsigned flags, voicebus_reader** out);

/* Copies up to max_samples of the samples that arrived since the last read into dst, oldest
   first. Returns how many (>= 0), or a negative error. Never blocks. */
VOICEBUS_API long voicebus_read (voicebus_reader* r, float* dst, long max_samples);

/* Waits until at least min_samples can be read, or timeout_ms passes. Returns the number that
   can be read (>= min_samples), VOICEBUS_ERR_TIMEOUT, or another negative error. The reader
   learns the sender's block rhythm and wakes just after a block lands. */
VOICEBUS_API long voicebus_wait (voicebus_reader* r, long min_samples, int timeout_ms);

VOICEBUS_API int voicebus_get_stats (const voicebus_reader* r, voicebus_stats* out);

/* Stops the heartbeat and unmaps the segment (its contents are left as they are). Null is
   fine. */
VOICEBUS_API void voicebus_close (voicebus_reader* r);

/* A short English description of an error code; never null. */
VOICEBUS_API const char* voicebus_strerror (int error);

#ifdef __cplusplus
}
#endif

#endif /* VOICEBUS_H */
