/* The wave-input calls and the process heap, as the capture driver uses them, for Linux.
 *
 * Names, types and values are those of the Windows multimedia wave-input service, so that
 * the driver reads the same on both systems; on Windows the driver includes the system's
 * own headers instead of this one.  Behind these calls stands our own implementation, which
 * reaches the sound in one of three ways, chosen by waveInGetNumDevs and waveInOpen:
 * - PipeWire's own protocol, through its client library loaded at run time, when a PipeWire
 *   daemon answers it: the default source, followed when the user changes it, or the node
 *   SONVEL_INPUT names (a sink's name, or that name with ".monitor", for its monitor);
 * - else the sound server's own protocol (PulseAudio's, which PipeWire's server speaks too),
 *   through its client library loaded at run time, when a server answers it: the server's
 *   default source, followed when the user changes it, or the source SONVEL_INPUT names;
 * - ALSA otherwise: its default capture device (a sound card, or the server again through
 *   ALSA's plugins), or the capture PCM SONVEL_INPUT names (as `arecord -L` lists them).
 * SONVEL_BACKEND forces one: "pipewire", "pulse" or "alsa"; unset or empty, each is asked in
 * that order, a way with another after it for half of what is left of the call's bound.  The one device, number 0 or WAVE_MAPPER, is that input; a
 * name that does not exist leaves no device (errno ENOENT).  A device keeps the way it was
 * opened with for its whole life.
 *
 * Threads: every open device has one callback thread of its own, and the process one
 * service thread for the ALSA calls that may wait for the sound server; a device on the
 * server's protocol needs no other thread (its callback thread runs the client library's
 * loop, and none of its calls wait); one on PipeWire's has the client library's data thread
 * besides, which stages each period the daemon hands it for the callback thread.  The device's callback
 * runs only there, one message at a time, and no lock of this layer is held while it runs.
 * Any call may be made from any thread except the device's own callback thread: a call made
 * from inside the callback is refused with MMSYSERR_HANDLEBUSY instead of deadlocking.
 * A waveInClose racing other calls on the same handle frees the device only once they have
 * left it; a call that comes after the close began finds the handle unknown.
 *
 * Bounds: the callback thread never waits on the device for more than 100 ms before it looks
 * at its commands again, and it makes no ALSA call that waits for the sound server: those
 * (open, drop, prepare, start, opening again, closing) are jobs for the process's one service
 * thread, whose callers wait for them up to a bound.  So waveInStart, waveInStop, waveInReset
 * and waveInClose wait for the callback thread, as long as the application's callback takes,
 * but hardly for the server: waveInStart waits about 150 ms at most for the PCM to start
 * (so that sound after its return is recorded), after the open as after a stop; waveInClose
 * about 100 ms at most for the PCM to close; a start, stop or close the server is slower to
 * answer takes effect once it answers or dies, the call having returned.  Should an ALSA call
 * on the callback thread itself stop answering for more than about 200 ms, the device is
 * given up: the call then hands the buffers back (WIM_DATA, WIM_CLOSE) on the calling thread,
 * later starts give MMSYSERR_NODRIVER, and its record is leaked (its PCM is closed should the
 * call ever return).  A job given up on stays the service's, which closes whatever PCM it
 * opened; only that job is given up: the next one runs on a fresh service thread.
 *
 * A sound server that goes away: while the device is started, a PCM or a connection that
 * died (the server killed or restarted) is closed and the same input opened again about
 * every 200 ms; recording then goes on into the same queued buffers, with sound captured
 * after the server came back.  Nothing is reported meanwhile: the buffers wait.  While no
 * buffer is queued the device keeps what it records, for half a second
 * (sonvelWaveInKeepsMs), and more on the server's protocol while the client library holds
 * it.
 *
 * A good neighbour: the layer reads ALSA's configuration into a tree of its own and never
 * frees or reloads ALSA's global one, and it silences ALSA's messages only on its own threads;
 * a program's own ALSA error handler stays in place.  Of the server's client library it sets
 * nothing process-wide, never starts a server, and never unloads it.  That library refuses
 * every child made by fork from a process that used it: there the server's protocol is not
 * reached and the child's counts and opens go to ALSA.
 *
 * Fork: handled from the library's load on.  In a child made by fork, a device the parent had
 * open is inherited.  Its callback thread and its sound-server connection stay the parent's,
 * and the parent records on.  In the child no call on it talks to ALSA, waits for a thread or
 * calls its callback: waveInStart and waveInAddBuffer give MMSYSERR_NODRIVER, waveInStop does
 * nothing, waveInReset marks every queued buffer done and empty (dwBytesRecorded 0) without
 * WIM_DATA, and waveInClose forgets the handle without WIM_CLOSE.  Each returns at once.  The
 * child keeps its copy of the device's record and PCM for the rest of its life (memory only;
 * the sound server's descriptors in it are close-on-exec, and the connection they hold stays
 * open in the server until the child execs or ends).  The child's own counts and opens run on
 * a service thread of its own, within the same bounds, whatever the parent's threads were
 * doing at the fork.
 *
 * Unload: the library's unload stops the service thread.  Once a job or a device was given
 * up, the library stays loaded to the end of the process, since a thread left inside ALSA
 * returns into its code.
 *
 * Failures name their cause: when waveInGetNumDevs answers 0 or waveInOpen fails for another
 * reason than its arguments, errno holds the cause (ETIMEDOUT for a server that did not
 * answer in time, EMFILE or ENFILE out of descriptors, ENOMEM out of memory or address space,
 * EAGAIN out of threads, else ALSA's own code).
 *
 * Bad arguments: an unknown or closed handle gives MMSYSERR_INVALHANDLE, a null pointer or
 * a wrong header size MMSYSERR_INVALPARAM; nothing is dereferenced before it is checked.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#ifndef SONVEL_WAVEIN_API_H
#define SONVEL_WAVEIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CALLBACK
#define WINAPI

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint32_t UINT;
typedef int BOOL;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef void *LPVOID;
typedef void *HANDLE;
typedef char *LPSTR;
typedef UINT MMRESULT;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* An open wave-input device. */
typedef struct HWAVEIN__ *HWAVEIN;
typedef HWAVEIN *LPHWAVEIN;

/* Results. */
#define MMSYSERR_NOERROR 0
#define MMSYSERR_ERROR 1
#define MMSYSERR_BADDEVICEID 2
#define MMSYSERR_NOTENABLED 3
#define MMSYSERR_ALLOCATED 4
#define MMSYSERR_INVALHANDLE 5
#define MMSYSERR_NODRIVER 6
#define MMSYSERR_NOMEM 7
#define MMSYSERR_NOTSUPPORTED 8
#define MMSYSERR_INVALFLAG 10
#define MMSYSERR_INVALPARAM 11
#define MMSYSERR_HANDLEBUSY 12
#define WAVERR_BADFORMAT 32
#define WAVERR_STILLPLAYING 33
#define WAVERR_UNPREPARED 34

/* Device identifier of the default input. */
#define WAVE_MAPPER ((UINT)-1)

/* waveInOpen flags: how the device reports back. */
#define CALLBACK_NULL 0x00000000u
#define CALLBACK_FUNCTION 0x00030000u

/* Messages passed to the device's callback. */
#define WIM_OPEN 958
#define WIM_CLOSE 959
#define WIM_DATA 960

/* WAVEHDR dwFlags bits. */
#define WHDR_DONE 0x00000001u     /* set by the device when it hands the buffer back */
#define WHDR_PREPARED 0x00000002u /* set by waveInPrepareHeader */
#define WHDR_INQUEUE 0x00000010u  /* set while the device holds the buffer */

#define WAVE_FORMAT_PCM 1

/* One buffer handed to the device.  The caller owns it and its sample area; between
 * waveInAddBuffer and the WIM_DATA that returns it, only the device touches them. */
typedef struct wavehdr_tag {
  LPSTR lpData;                 /* sample area */
  DWORD dwBufferLength;         /* size of the sample area in bytes */
  DWORD dwBytesRecorded;        /* bytes filled, set before WIM_DATA */
  DWORD_PTR dwUser;             /* the caller's own */
  DWORD dwFlags;                /* WHDR_* bits */
  DWORD dwLoops;                /* unused for input */
  struct wavehdr_tag *lpNext;   /* reserved */
  DWORD_PTR reserved;           /* reserved */
} WAVEHDR, *LPWAVEHDR;

/* The recording format.  Only WAVE_FORMAT_PCM is accepted. */
typedef struct tWAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
} WAVEFORMATEX, *LPWAVEFORMATEX;
typedef const WAVEFORMATEX *LPCWAVEFORMATEX;

/* The device's callback: uMsg is WIM_OPEN, WIM_DATA or WIM_CLOSE; dwInstance is the value
 * given to waveInOpen; for WIM_DATA dwParam1 is the returned LPWAVEHDR.
 * Runs on the device's callback thread. */
typedef void(CALLBACK *WAVEINPROC)(HWAVEIN hwi, UINT uMsg, DWORD_PTR dwInstance,
                                   DWORD_PTR dwParam1, DWORD_PTR dwParam2);

/* Number of input devices: 1 when the input can be opened now (the server answers with the
 * source; or the capture PCM opens, or exists but another program holds it), else 0 (errno
 * EINVAL for a SONVEL_BACKEND it does not know).  Prints nothing, and answers within about a
 * second even with no card, no server, or a server that accepts the connection and never
 * answers (stopped): the ALSA probe is a job of the service thread, given up after 800 ms in
 * all (the service closes its PCM should it ever open).  For 2 s after a probe or an open was
 * given up, while it has not returned, further calls answer 0 at once; after that they try
 * again.  Any thread. */
UINT WINAPI waveInGetNumDevs(void);

/* Opens the default input (uDeviceID WAVE_MAPPER or 0) for recording in the PCM format
 * pwfx with callback dwCallback (fdwOpen CALLBACK_FUNCTION) and stores the handle in *phwi.
 * WIM_OPEN is delivered on the new callback thread before this returns.  The device is
 * halted until waveInStart.  A format it cannot record (a tag other than PCM, a sample width
 * other than 8 or 16, a block alignment that does not match, 0 or too many channels, a rate
 * of 0) gives WAVERR_BADFORMAT before anything is opened; no device gives
 * MMSYSERR_NODRIVER, a busy one MMSYSERR_ALLOCATED, a process out of memory, descriptors,
 * address space or threads MMSYSERR_NOMEM (errno says which); *phwi is then left untouched.
 * The open and set-up of the PCM are a job of the service thread: a sound server that does
 * not answer within 1 s in all gives MMSYSERR_NODRIVER (the service closes the PCM should it
 * open later).  A SONVEL_BACKEND it does not know gives MMSYSERR_ERROR, errno EINVAL.  Any
 * thread. */
MMRESULT WINAPI waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx,
                           DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);

/* Marks pwh prepared (WHDR_PREPARED).  cbwh must be sizeof(WAVEHDR).  Any thread. */
MMRESULT WINAPI waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);

/* Clears WHDR_PREPARED.  Refused with WAVERR_STILLPLAYING while the device holds the
 * buffer.  Any thread. */
MMRESULT WINAPI waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);

/* Queues a prepared buffer.  Buffers are filled strictly in the order they were added;
 * each comes back through WIM_DATA with dwBytesRecorded and WHDR_DONE set.  An unprepared
 * header gives WAVERR_UNPREPARED, one already queued MMSYSERR_INVALPARAM.  Any thread. */
MMRESULT WINAPI waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);

/* Starts recording into the queued buffers, and returns once the PCM has started (or about
 * 150 ms passed), after the open as after a stop.  Frames captured while no buffer is queued
 * wait in the device's ring (at least 100 ms) instead of being dropped.  Any thread. */
MMRESULT WINAPI waveInStart(HWAVEIN hwi);

/* Halts recording.  A partly filled buffer is handed back through WIM_DATA before this
 * returns; empty buffers stay queued.  The next waveInStart records fresh sound.
 * Any thread. */
MMRESULT WINAPI waveInStop(HWAVEIN hwi);

/* Halts recording and hands back every queued buffer through WIM_DATA before it returns.
 * Any thread. */
MMRESULT WINAPI waveInReset(HWAVEIN hwi);

/* Closes the device: WIM_CLOSE is delivered, the callback thread ends, and after the return
 * no callback runs and no header is touched.  Refused with WAVERR_STILLPLAYING while
 * buffers are queued.  Any thread. */
MMRESULT WINAPI waveInClose(HWAVEIN hwi);

/* Not a Windows call, and so only on Linux: how long (ms) an open device keeps what it
 * records while no buffer is queued, handing it to the next buffer queued (Windows drops
 * it).  A client may then give its buffers back a few at a time.  Any thread. */
UINT WINAPI sonvelWaveInKeepsMs(void);

/* The process heap. */
#define HEAP_ZERO_MEMORY 0x00000008u

/* The process heap's handle; never null.  Any thread. */
HANDLE WINAPI GetProcessHeap(void);

/* A block of dwBytes from hHeap, zero-filled when dwFlags has HEAP_ZERO_MEMORY; null if and
 * only if memory could not be allocated.  Any thread. */
LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);

/* Releases a block from HeapAlloc; a null block is accepted.  TRUE on success.
 * Any thread. */
BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

#ifdef __cplusplus
}
#endif

#endif
