/* win_cycles: init, open, start, close and quit, CYCLES times in a row, with the process's
 * handle and thread counts taken after the first few cycles and at the end: what a cycle
 * creates it must release again.
 *   win_cycles CYCLES READY_FILE
 * Creates READY_FILE once the first recording has started (the runner starts feeding then),
 * prints the counts and exits 0 only when every cycle worked and neither count grew by
 * more than a little (the system's own service threads start on first use).
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>

#include <tlhelp32.h>

#include "SDL.h"
#include "SDL_sonvel.h"

/* Growth that is still no leak: a leak of one per cycle grows by the number of cycles. */
enum { handle_slack = 10, thread_slack = 2, warm_up = 5 };

static volatile LONG deliveries;

/* Runs on the device's callback thread. */
static void on_samples(void *userdata, Uint8 *stream, int len) {
  (void)userdata;
  (void)stream;
  (void)len;
  InterlockedIncrement(&deliveries);
}

/* The process's open handles.  Where GetProcessHandleCount answers 0 (Wine does), they are
 * counted by asking after every handle value in turn. */
static long handles(void) {
  DWORD n = 0, flags;
  ULONG_PTR value;
  if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return -1;
  if (n > 0) return (long)n;
  for (value = 4; value < 0x10000; value += 4)
    if (GetHandleInformation((HANDLE)value, &flags)) n++;
  return (long)n;
}

static long threads(void) {
  THREADENTRY32 entry;
  long n = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  entry.dwSize = sizeof entry;
  if (Thread32First(snapshot, &entry)) {
    do {
      if (entry.th32OwnerProcessID == GetCurrentProcessId()) n++;
      entry.dwSize = sizeof entry;
    } while (Thread32Next(snapshot, &entry));
  }
  CloseHandle(snapshot);
  return n;
}

int main(int argc, char *argv[]) {
  SDL_AudioSpec desired;
  int cycles, i;
  long base_handles = -1, base_threads = -1, end_handles, end_threads;

  if (argc != 3) {
    printf("usage: win_cycles CYCLES READY_FILE\n");
    return 2;
  }
  cycles = atoi(argv[1]);
  SDL_memset(&desired, 0, sizeof desired);
  desired.freq = 44100;
  desired.format = AUDIO_S16LSB;
  desired.channels = 1;
  desired.samples = 1024;
  desired.callback = on_samples;

  for (i = 0; i < cycles; ++i) {
    if (SDL_InitSonvel() < 0 || SDL_OpenSonvel(&desired, NULL) < 0 || SDL_PauseSonvel(0) < 0) {
      printf("cycle %d failed: %s\n", i, SDL_GetError());
      SDL_QuitSonvel();
      return 1;
    }
    if (i == 0) {
      FILE *ready = fopen(argv[2], "w");
      if (ready) fclose(ready);
    }
    SDL_Delay(20);
    SDL_CloseSonvel();
    SDL_QuitSonvel();
    if (i + 1 == warm_up) {
      SDL_Delay(200); /* threads that end take a moment to leave the list */
      base_handles = handles();
      base_threads = threads();
    }
  }
  SDL_Delay(200);
  end_handles = handles();
  end_threads = threads();
  printf("%d cycles, %ld buffers delivered: handles %ld after %d cycles, %ld at the end; "
         "threads %ld, then %ld\n", cycles, (long)deliveries, base_handles, warm_up, end_handles,
         base_threads, end_threads);
  if (base_handles < 0 || base_threads < 0 || end_handles < 0 || end_threads < 0) {
    printf("the counts could not be taken\n");
    return 1;
  }
  if (end_handles > base_handles + handle_slack || end_threads > base_threads + thread_slack) {
    printf("the cycles leak handles or threads\n");
    return 1;
  }
  return 0;
}
