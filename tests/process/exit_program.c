/* A program that ends with its capture device still open and recording, the way real
 * programs do: it opens, starts, waits for the first buffers, and then ends in the way its
 * first argument names, with an exit status of its own for each way, so that the test can
 * tell a clean end from a crash.  Usage: exit_program WAY SAMPLES
 *   return         returns 3 from main
 *   exit           calls exit(4) on the main thread
 *   exit-thread    another thread calls exit(5) while the main thread sleeps
 *   exit-busy      another thread calls exit(6) while the main thread pauses, starts, closes
 *                  and opens again in a loop
 *   sdl-quit       calls SDL_Quit() without SDL_QuitSonvel and returns 7
 *   exit-callback  the capture callback calls exit(8)
 *   exit-callback-busy  the capture callback calls exit(9) while the main thread starts the
 *                  running device again and again (each start waits for the callback thread)
 *   return-held    another thread takes the lock pair and keeps it; main returns 10
 *   return-held-closing  another thread calls SDL_CloseSonvel under the lock pair (which
 *                  waits for ever, for the callback that waits for the pair); main returns 11
 * Any failure before the end exits 1 with the reason on standard error.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "SDL.h"
#include "SDL_sonvel.h"

enum way {
  way_return,
  way_exit,
  way_exit_thread,
  way_exit_busy,
  way_sdl_quit,
  way_exit_callback,
  way_exit_callback_busy,
  way_return_held,
  way_return_held_closing
};

static const char *const way_names[] = {
    "return",   "exit",          "exit-thread",       "exit-busy",
    "sdl-quit", "exit-callback", "exit-callback-busy", "return-held", "return-held-closing"};

/* Guards the two counters.  Not an SDL mutex: while another thread ends the process, SDL
 * itself goes away under this program's main thread, which may still be counting. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long buffers;                /* buffers received */
static unsigned long sum;           /* of every byte received, so that each one is read */
static int exit_status_in_callback; /* 0: the callback does not exit */
static long exit_at_buffer = 5;     /* guarded by `lock` */

/* Runs on the device's callback thread. */
static void on_samples(void *userdata, Uint8 *stream, int len) {
  unsigned long s = 0;
  int i, now;
  (void)userdata;
  for (i = 0; i < len; ++i)
    s += stream[i];
  pthread_mutex_lock(&lock);
  sum += s;
  now = ++buffers == exit_at_buffer;
  pthread_mutex_unlock(&lock);
  if (exit_status_in_callback && now) exit(exit_status_in_callback);
}

static long buffers_now(void) {
  long n;
  pthread_mutex_lock(&lock);
  n = buffers;
  pthread_mutex_unlock(&lock);
  return n;
}

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0) {
  }
}

static SDL_AudioSpec desired;

static int open_and_start(void) {
  if (SDL_OpenSonvel(&desired, NULL) < 0) {
    fprintf(stderr, "SDL_OpenSonvel: %s\n", SDL_GetError());
    return -1;
  }
  if (SDL_PauseSonvel(0) < 0) {
    fprintf(stderr, "SDL_PauseSonvel: %s\n", SDL_GetError());
    return -1;
  }
  return 0;
}

static void *exit_later(void *status) {
  sleep_ms(100);
  exit(*(int *)status);
  return NULL;
}

/* Takes the lock pair and never lets it go; closes the device under it when `closing`. */
static void *hold_pair(void *closing) {
  SDL_LockSonvel();
  if (*(int *)closing) SDL_CloseSonvel();
  for (;;)
    sleep_ms(1000);
  return NULL;
}

int main(int argc, char *argv[]) {
  int way = -1, i, waited;
  pthread_t thread;
  static int thread_status, closing;

  for (i = 0; argc == 3 && i < (int)(sizeof way_names / sizeof way_names[0]); ++i)
    if (strcmp(argv[1], way_names[i]) == 0) way = i;
  if (way < 0) {
    fprintf(stderr, "usage: %s WAY SAMPLES (see its source)\n", argv[0]);
    return 1;
  }
  if (way == way_exit_callback) exit_status_in_callback = 8;
  if (way == way_exit_callback_busy) {
    exit_status_in_callback = 9;
    exit_at_buffer = -1; /* armed below */
  }
  if (way == way_sdl_quit && SDL_Init(0) < 0) {
    fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
    return 1;
  }

  memset(&desired, 0, sizeof desired);
  desired.freq = 44100;
  desired.format = AUDIO_S16LSB;
  desired.channels = 1;
  desired.samples = (Uint16)atoi(argv[2]);
  desired.callback = on_samples;
  if (SDL_InitSonvel() < 0) {
    fprintf(stderr, "SDL_InitSonvel: %s", SDL_GetError());
    return 1;
  }
  if (open_and_start() < 0) return 1;
  /* Buffers must be flowing when the program ends, or the test would prove nothing. */
  for (waited = 0; buffers_now() < 5 && waited < 10000; waited += 5)
    sleep_ms(5);
  if (buffers_now() < 5 && way != way_exit_callback) {
    fprintf(stderr, "only %ld buffers arrived in 10 s\n", buffers_now());
    return 1;
  }
  sleep_ms(150);

  switch (way) {
  case way_return:
    return 3;
  case way_exit:
    exit(4);
  case way_exit_thread:
  case way_exit_busy:
    thread_status = way == way_exit_thread ? 5 : 6;
    if (pthread_create(&thread, NULL, exit_later, &thread_status) != 0) return 1;
    /* exit() on the other thread ends the process while this one goes on. */
    for (;;) {
      if (way == way_exit_thread) {
        sleep_ms(1000);
        continue;
      }
      SDL_PauseSonvel(1);
      SDL_PauseSonvel(0);
      SDL_CloseSonvel();
      SDL_OpenSonvel(&desired, NULL);
      SDL_PauseSonvel(0);
    }
  case way_sdl_quit:
    SDL_Quit();
    return 7;
  case way_exit_callback:
    for (;;)
      sleep_ms(1000); /* the callback ends the process */
  case way_return_held:
  case way_return_held_closing:
    closing = way == way_return_held_closing;
    if (pthread_create(&thread, NULL, hold_pair, &closing) != 0) return 1;
    sleep_ms(100); /* the callback now waits for the pair */
    return closing ? 11 : 10;
  case way_exit_callback_busy:
    pthread_mutex_lock(&lock);
    exit_at_buffer = buffers + 3;
    pthread_mutex_unlock(&lock);
    for (;;) /* the callback ends the process while this thread is inside the library */
      SDL_PauseSonvel(0);
  }
  return 1;
}
