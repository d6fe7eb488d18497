/* win_input: choosing the input with SONVEL_INPUT, a device number on Windows.  Device 0
 * records; a number past the last device and a value that is no number fail the open with
 * an error text that says so, print nothing, and leave the status stopped; unset again, the
 * default input records.  Standard error holds only the Header lines of the opens that
 * succeeded.  Fed from the start.  Exits 0 only when every case behaved so.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "SDL.h"
#include "SDL_sonvel.h"
#include "checks.h"

static volatile int callbacks;

/* Runs on the device's callback thread. */
static void on_samples(void *userdata, Uint8 *stream, int len) {
  (void)userdata;
  (void)stream;
  (void)len;
  callbacks++;
}

static void choose(const char *value) {
  char setting[64];
  snprintf(setting, sizeof setting, "SONVEL_INPUT=%s", value);
  _putenv(setting); /* an empty value removes it */
}

static int open_input(void) {
  SDL_AudioSpec desired = mono16_request(1024, on_samples);
  SDL_ClearError();
  return SDL_OpenSonvel(&desired, NULL);
}

/* The input opens and records for a moment. */
static void records(const char *value) {
  int waited;
  choose(value);
  if (open_input() != 0) {
    printf("SONVEL_INPUT=\"%s\": the open failed: %s\n", value, SDL_GetError());
    failures++;
    return;
  }
  callbacks = 0;
  SDL_PauseSonvel(0);
  for (waited = 0; callbacks < 4 && waited < 5000; waited += 10)
    SDL_Delay(10);
  SDL_CloseSonvel();
  if (callbacks < 4) {
    printf("SONVEL_INPUT=\"%s\": %d callbacks in 5 s\n", value, callbacks);
    failures++;
  }
}

/* The open fails, with an error text that begins with `error`. */
static void refused(const char *value, const char *error) {
  int result;
  choose(value);
  result = open_input();
  if (result != -1) {
    printf("SONVEL_INPUT=\"%s\": open returned %d, expected -1\n", value, result);
    failures++;
  }
  if (strncmp(SDL_GetError(), error, strlen(error)) != 0) {
    printf("SONVEL_INPUT=\"%s\": the error is \"%s\", expected \"%s...\"\n", value,
           SDL_GetError(), error);
    failures++;
  }
  if (SDL_GetSonvelStatus() != SDL_AUDIO_STOPPED) {
    printf("SONVEL_INPUT=\"%s\": status %d after a refused open\n", value,
           (int)SDL_GetSonvelStatus());
    failures++;
  }
  if (result == 0) SDL_CloseSonvel();
}

int main(int argc, char *argv[]) {
  (void)argc;
  (void)argv;
  if (SDL_InitSonvel() < 0) {
    printf("SDL_InitSonvel failed: %s\n", SDL_GetError());
    return 1;
  }
  records("0");
  refused("64", "No input number 64: the inputs are 0 to ");
  refused("usb", "SONVEL_INPUT is \"usb\": on Windows it is a device number");
  refused("-1", "SONVEL_INPUT is \"-1\": on Windows it is a device number");
  refused("99999999999", "SONVEL_INPUT is \"99999999999\": on Windows it is a device number");
  records("");
  SDL_QuitSonvel();
  if (failures == 0) printf("all checks passed\n");
  return failures ? 1 : 0;
}
