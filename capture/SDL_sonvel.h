/* SDL_sonvel: sound recording for SDL 1.2 programs, through calls shaped like SDL's own
 * playback calls (SDL_OpenAudio, SDL_PauseAudio, SDL_CloseAudio, SDL_GetAudioStatus).
 *
 * Order of calls: SDL_InitSonvel, SDL_OpenSonvel (the device is then open and paused),
 * SDL_PauseSonvel(0) to start the flow of buffers into the request's callback, any number
 * of SDL_PauseSonvel calls, then SDL_CloseSonvel and SDL_QuitSonvel.
 *
 * Threads: the capture calls are made from the application's own thread, one at a time.
 * The request's callback runs on the device's callback thread (on some Windows
 * implementations, on the application's thread inside SDL_PauseSonvel(1) or
 * SDL_CloseSonvel), once for every buffer that holds data; its bytes are valid only during
 * the call.  Guard what it shares with your other threads with SDL_LockSonvel and
 * SDL_UnlockSonvel, as SDL_LockAudio guards a playback callback's data.  Calls made from
 * inside the callback are refused and change nothing.
 *
 * Deadlocks, on every platform: SDL_CloseSonvel and SDL_QuitSonvel wait for a callback that
 * is running to return.  Never call them while holding SDL_LockSonvel, or any lock of your
 * own that the callback takes.  SDL_PauseSonvel never waits for the callback and may be
 * called under SDL_LockSonvel, as SDL_PauseAudio under SDL_LockAudio.
 *
 * Errors: a call that fails returns -1 and, where the reason is known, sets SDL's error
 * string (read it with SDL_GetError()).  A call refused from inside the callback sets it only
 * where SDL gives the callback's thread an error string of its own (SDL 1.2 over SDL 2, from
 * 1.2.50 on); classic SDL 1.2 shares one among every thread it did not create, the
 * application's included, and that text is left as the application set it.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#ifndef SDL_SONVEL_H
#define SDL_SONVEL_H

#include "SDL.h"

#if defined(_WIN32) && defined(SONVEL_BUILDING)
#define SONVEL_API __declspec(dllexport)
#elif defined(_WIN32)
#define SONVEL_API __declspec(dllimport)
#elif defined(__GNUC__)
#define SONVEL_API __attribute__((visibility("default")))
#else
#define SONVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Picks the first usable capture driver.  0 on success; -1 when already initialised
 * ("Audio Input already initialized!\n") or when no driver can be used
 * ("No usable input drivers\n").  Application's thread. */
SONVEL_API int SDL_InitSonvel(void);

/* Closes an open device, then shuts the driver down.  Does nothing when not initialised;
 * SDL_InitSonvel may be called again afterwards.  Application's thread. */
SONVEL_API void SDL_QuitSonvel(void);

/* Opens the default capture device for the request desired (read only; only freq, format,
 * channels, samples, callback and userdata are read) and leaves it paused.  When obtained is
 * not null it receives a copy of desired with size (bytes per buffer), silence (0) and
 * format set to what the device really delivers: AUDIO_U8 for 8-bit requests, AUDIO_S16LSB
 * for 16-bit little-endian ones.  0 on success, -1 on failure (not initialised, a bad
 * request, a device already open, no device, or a process out of descriptors, memory or
 * threads, whose cause the error string then names).  Application's thread. */
SONVEL_API int SDL_OpenSonvel(const SDL_AudioSpec *desired, SDL_AudioSpec *obtained);

/* pause_on nonzero halts recording, 0 starts it; asked for the status it already has, it
 * returns 0 at once.  0 on success, -1 when not initialised, when no device is open, or
 * when the device refuses (the status changes only once the device answered, and then tells
 * what it really does: SDL_AUDIO_PAUSED after a refused start, unchanged after a refused
 * halt).  Never waits for the callback: the partly filled buffer a halt hands back reaches
 * it just after, once SDL_LockSonvel is not held.  Application's thread. */
SONVEL_API int SDL_PauseSonvel(int pause_on);

/* Halts and closes the open device; every buffer still held is handed to the callback
 * before this returns, and none after (it waits for a running callback to return).  Does
 * nothing when no device is open.  Application's thread. */
SONVEL_API void SDL_CloseSonvel(void);

/* SDL_AUDIO_STOPPED (no device open), SDL_AUDIO_PAUSED or SDL_AUDIO_PLAYING.  Any thread. */
SONVEL_API SDL_audiostatus SDL_GetSonvelStatus(void);

/* Like SDL_LockAudio and SDL_UnlockAudio for playback: while a thread holds the lock, the
 * capture callback is not running and will not start, so that thread may touch what the
 * callback shares with it.  The pair nests: the lock is free again after as many unlocks as
 * locks.  Hold it briefly (the device fills its other buffers meanwhile).  SDL_PauseSonvel
 * may be called while holding it; never call SDL_CloseSonvel or SDL_QuitSonvel then (they
 * wait for the callback, which waits for the lock: a deadlock), and never call it from
 * inside the callback.
 * SDL_UnlockSonvel on a thread that does not hold it does nothing.  Any thread; needs no
 * init. */
SONVEL_API void SDL_LockSonvel(void);
SONVEL_API void SDL_UnlockSonvel(void);

/* 1 when the request can be opened: freq one of 6000, 8000, 11025, 22050, 32000, 44100,
 * 48000, 64000, 88200, 96000, 192000; channels 1 or 2; format one of AUDIO_U8, AUDIO_S8,
 * AUDIO_U16LSB, AUDIO_S16LSB, AUDIO_U16MSB, AUDIO_S16MSB; samples not 0.  Otherwise 0, with
 * SDL's error string naming the first bad field (nothing is set for a null request).
 * Any thread; needs no init. */
SONVEL_API int AudioSpecValid(const SDL_AudioSpec *spec);

/* Bytes in one buffer of the request: channels x samples x bytes per sample; 0 for a null
 * request or an unknown format.  Any thread; needs no init. */
SONVEL_API int AudioSpecSize(const SDL_AudioSpec *spec);

/* Milliseconds in one buffer of the request, truncated: samples x 1000 / freq; 0 for a null
 * request or a rate of 0.  Any thread; needs no init. */
SONVEL_API int AudioSpecTicks(const SDL_AudioSpec *spec);

/* The wave-input driver's init: always 0.  Called by SDL_InitSonvel; application's
 * thread. */
SONVEL_API int null_init(void);

/* The wave-input driver's quit: closes an open device (as SDL_CloseSonvel).  Called by
 * SDL_QuitSonvel; application's thread. */
SONVEL_API void null_quit(void);

#ifdef __cplusplus
}
#endif

#endif
