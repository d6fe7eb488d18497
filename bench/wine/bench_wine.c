/* bench_wine: under Wine, the library beside a bare winmm client, both recording the same
 * counting ramp with the same buffers at the same time.  The program feeds the test
 * server's FIFO itself, so that the time each frame was written and the time the buffer
 * holding it reached its client are read from the same clock.  Prints, for each client,
 * the buffers and frames received, the frames lost, and the lag from a buffer's last frame
 * written into the FIFO to its callback (median, 99th percentile).
 *   bench_wine FIFO [SECONDS [SAMPLES]]     (defaults 20 s, 256 frames per buffer)
 * FIFO is the server's pipe, as a Windows path (Z:/...).  44100 Hz, mono, 16-bit.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include <mmsystem.h>

#include "SDL.h"
#include "SDL_sonvel.h"

enum { rate = 44100, chunk_frames = 64, max_seconds = 120, max_samples = 8192 };
#define MAX_CHUNKS (max_seconds * rate / chunk_frames + 1)
#define MAX_BUFFERS (max_seconds * rate / 32)

static LARGE_INTEGER ticks_per_second;
static LONGLONG now(void) {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}
static double to_ms(LONGLONG ticks) { return ticks * 1000.0 / (double)ticks_per_second.QuadPart; }

/* --- The feeder: the ramp into the FIFO at real-time pace ------------------------------ */

/* The time each chunk of the ramp had been written; 0 until then.  Written only by the
 * feeder's thread, read by the clients' threads. */
static volatile LONGLONG written_at[MAX_CHUNKS];
static volatile LONG feeding = 1;
static HANDLE fifo;
static long total_frames;

/* Runs on the feeder's own thread. */
static DWORD WINAPI feed(LPVOID unused) {
  Sint16 samples[chunk_frames];
  LONGLONG start = now();
  long frame = 0;
  (void)unused;
  while (feeding && frame + chunk_frames <= total_frames) {
    LONGLONG due = start + (LONGLONG)frame * ticks_per_second.QuadPart / rate;
    DWORD done = 0;
    int i;
    while (now() < due) Sleep(1);
    for (i = 0; i < chunk_frames; ++i) samples[i] = (Sint16)(Uint16)(frame + i);
    if (!WriteFile(fifo, samples, sizeof samples, &done, NULL) || done != sizeof samples) {
      printf("writing the FIFO failed (%lu)\n", (unsigned long)GetLastError());
      break;
    }
    written_at[frame / chunk_frames] = now();
    frame += chunk_frames;
  }
  return 0;
}

/* --- What a client received ------------------------------------------------------------ */

struct client {
  const char *name;
  long buffers, frames, lost;
  long next;          /* the absolute frame number expected next; -1 before the first */
  long lags;          /* entries in lag */
  float *lag;         /* ms from the buffer's last frame written to its delivery */
};

/* Takes one delivery of len bytes at time t.  Called on the client's delivery thread. */
static void received(struct client *c, const Uint8 *stream, int len, LONGLONG t) {
  int n = len / 2, i;
  long last = -1;
  if (n <= 0) return;
  for (i = 0; i < n; ++i) {
    Uint16 v = (Uint16)(stream[2 * i] | (stream[2 * i + 1] << 8));
    long frame;
    if (c->next < 0) {
      frame = v; /* the feeder starts at 0 and the first buffer comes well before 65536 */
    } else {
      long gap = (long)(Uint16)(v - (Uint16)c->next);
      frame = c->next + gap;
      c->lost += gap;
    }
    c->next = frame + 1;
    last = frame;
  }
  c->buffers++;
  c->frames += n;
  if (last / chunk_frames < MAX_CHUNKS && written_at[last / chunk_frames] != 0 &&
      c->lags < MAX_BUFFERS)
    c->lag[c->lags++] = (float)to_ms(t - written_at[last / chunk_frames]);
}

static int by_value(const void *a, const void *b) {
  float x = *(const float *)a, y = *(const float *)b;
  return (x > y) - (x < y);
}

static void report(struct client *c, int samples) {
  double median = 0, p99 = 0;
  if (c->lags > 0) {
    qsort(c->lag, (size_t)c->lags, sizeof c->lag[0], by_value);
    median = c->lag[c->lags / 2];
    p99 = c->lag[(c->lags * 99) / 100 < c->lags ? (c->lags * 99) / 100 : c->lags - 1];
  }
  printf("%-24s %4d %8ld %9ld %9ld %6.2f%% %10.2f %10.2f\n", c->name, samples, c->buffers,
         c->frames, c->lost,
         c->frames + c->lost > 0 ? 100.0 * c->lost / (double)(c->frames + c->lost) : 0.0,
         median, p99);
}

/* --- The library ------------------------------------------------------------------------- */

static struct client library = {"library", 0, 0, 0, -1, 0, NULL};

/* Runs on the device's callback thread. */
static void on_samples(void *userdata, Uint8 *stream, int len) {
  LONGLONG t = now();
  (void)userdata;
  received(&library, stream, len, t);
}

/* --- A bare winmm client: two buffers, an event, a thread that hands them back ------------ */

static struct client bare = {"bare winmm", 0, 0, 0, -1, 0, NULL};
static HWAVEIN bare_device;
static WAVEHDR bare_headers[2];
static HANDLE bare_event;
static volatile LONG bare_running = 1;

/* Runs on the bare client's own thread: takes each filled buffer in the order they were
 * queued, then queues it again. */
static DWORD WINAPI bare_loop(LPVOID unused) {
  int next = 0;
  (void)unused;
  while (bare_running) {
    WaitForSingleObject(bare_event, 100);
    while (bare_running && (bare_headers[next].dwFlags & WHDR_DONE)) {
      WAVEHDR *h = &bare_headers[next];
      received(&bare, (const Uint8 *)h->lpData, (int)h->dwBytesRecorded, now());
      h->dwFlags &= ~(DWORD)WHDR_DONE;
      h->dwBytesRecorded = 0;
      waveInAddBuffer(bare_device, h, sizeof *h);
      next = 1 - next;
    }
  }
  return 0;
}

static int bare_open(int samples) {
  WAVEFORMATEX format;
  int i;
  memset(&format, 0, sizeof format);
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 2;
  format.nAvgBytesPerSec = rate * 2;
  bare_event = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (waveInOpen(&bare_device, WAVE_MAPPER, &format, (DWORD_PTR)bare_event, 0, CALLBACK_EVENT) !=
      MMSYSERR_NOERROR)
    return -1;
  for (i = 0; i < 2; ++i) {
    memset(&bare_headers[i], 0, sizeof bare_headers[i]);
    bare_headers[i].lpData = (LPSTR)calloc((size_t)samples, 2);
    bare_headers[i].dwBufferLength = (DWORD)samples * 2;
    waveInPrepareHeader(bare_device, &bare_headers[i], sizeof bare_headers[i]);
    waveInAddBuffer(bare_device, &bare_headers[i], sizeof bare_headers[i]);
  }
  return 0;
}

static void bare_close(HANDLE thread) {
  int i;
  bare_running = 0;
  waveInReset(bare_device);
  SetEvent(bare_event);
  WaitForSingleObject(thread, INFINITE);
  for (i = 0; i < 2; ++i) waveInUnprepareHeader(bare_device, &bare_headers[i], sizeof bare_headers[i]);
  waveInClose(bare_device);
  for (i = 0; i < 2; ++i) free(bare_headers[i].lpData);
}

int main(int argc, char *argv[]) {
  SDL_AudioSpec desired, obtained;
  int seconds = argc > 2 ? atoi(argv[2]) : 20;
  int samples = argc > 3 ? atoi(argv[3]) : 256;
  HANDLE feeder, bare_thread;

  if (argc < 2 || seconds <= 0 || seconds > max_seconds - 5 || samples <= 0 ||
      samples > max_samples) {
    printf("usage: bench_wine FIFO [SECONDS (1-%d) [SAMPLES (1-%d)]]\n", max_seconds - 5,
           max_samples);
    return 2;
  }
  QueryPerformanceFrequency(&ticks_per_second);
  total_frames = (long)(seconds + 2) * rate;
  library.lag = (float *)calloc(MAX_BUFFERS, sizeof(float));
  bare.lag = (float *)calloc(MAX_BUFFERS, sizeof(float));
  fifo = CreateFileA(argv[1], GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (fifo == INVALID_HANDLE_VALUE || !library.lag || !bare.lag) {
    printf("cannot open %s for writing (%lu)\n", argv[1], (unsigned long)GetLastError());
    return 1;
  }

  SDL_memset(&desired, 0, sizeof desired);
  desired.freq = rate;
  desired.format = AUDIO_S16LSB;
  desired.channels = 1;
  desired.samples = (Uint16)samples;
  desired.callback = on_samples;
  if (SDL_InitSonvel() < 0 || SDL_OpenSonvel(&desired, &obtained) < 0) {
    printf("the library did not open: %s\n", SDL_GetError());
    return 1;
  }
  if (bare_open(samples) < 0) {
    printf("the bare client did not open\n");
    return 1;
  }
  bare_thread = CreateThread(NULL, 0, bare_loop, NULL, 0, NULL);
  SDL_PauseSonvel(0);
  waveInStart(bare_device);
  /* Both record before the first frame is written. */
  Sleep(200);
  feeder = CreateThread(NULL, 0, feed, NULL, 0, NULL);
  Sleep((DWORD)seconds * 1000);

  SDL_CloseSonvel();
  SDL_QuitSonvel();
  bare_close(bare_thread);
  feeding = 0;
  WaitForSingleObject(feeder, INFINITE);
  CloseHandle(fifo);

  printf("%d s of a ramp at %d Hz, mono, 16-bit, fed in chunks of %d frames; both clients "
         "record at once, in buffers of %d frames (the bare client queues two)\n",
         seconds, rate, chunk_frames, samples);
  printf("%-24s %4s %8s %9s %9s %7s %10s %10s\n", "client", "size", "buffers", "frames", "lost",
         "lost", "lag median", "lag p99");
  printf("%-24s %4s %8s %9s %9s %7s %10s %10s\n", "", "", "", "", "", "", "ms", "ms");
  report(&library, samples);
  report(&bare, samples);
  return 0;
}
