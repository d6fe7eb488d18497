/* win_refused: opens that the device refuses.  Each returns -1, leaves SDL's error string as
 * it was and the status stopped, and prints its line on standard error, which the runner
 * compares whole:
 *   win_refused no-device    one 16-bit request where there is nothing to record from:
 *                            "No audio devices, open failed.\n"
 *   win_refused big-endian   AUDIO_S16MSB then AUDIO_U16MSB, and a valid request after them
 *                            that opens: "Couldn't open.\n\n" twice, then the Header lines
 * Exits 0 only when every open behaved so.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <stdio.h>
#include <string.h>

#include "SDL.h"
#include "SDL_sonvel.h"

static int failures;

/* Runs on the device's callback thread. */
static void on_samples(void *userdata, Uint8 *stream, int len) {
  (void)userdata;
  (void)stream;
  (void)len;
}

static void refused(Uint16 format) {
  SDL_AudioSpec desired, obtained;
  int result;
  SDL_memset(&desired, 0, sizeof desired);
  desired.freq = 44100;
  desired.format = format;
  desired.channels = 1;
  desired.samples = 1024;
  desired.callback = on_samples;
  SDL_SetError("untouched");
  result = SDL_OpenSonvel(&desired, &obtained);
  fflush(stderr);
  if (result != -1) {
    printf("format 0x%04x: open returned %d, expected -1\n", format, result);
    failures++;
  }
  if (strcmp(SDL_GetError(), "untouched") != 0) {
    printf("format 0x%04x: the error string became \"%s\"\n", format, SDL_GetError());
    failures++;
  }
  if (SDL_GetSonvelStatus() != SDL_AUDIO_STOPPED) {
    printf("format 0x%04x: status %d after a refused open\n", format, (int)SDL_GetSonvelStatus());
    failures++;
  }
  if (result == 0) SDL_CloseSonvel();
}

int main(int argc, char *argv[]) {
  if (argc != 2 || (strcmp(argv[1], "no-device") != 0 && strcmp(argv[1], "big-endian") != 0)) {
    printf("usage: win_refused no-device|big-endian\n");
    return 2;
  }
  if (SDL_InitSonvel() < 0) {
    printf("SDL_InitSonvel failed: %s\n", SDL_GetError());
    return 1;
  }
  if (strcmp(argv[1], "no-device") == 0) {
    refused(AUDIO_S16LSB);
  } else {
    SDL_AudioSpec desired;
    refused(AUDIO_S16MSB);
    refused(AUDIO_U16MSB);
    /* The refusals left nothing behind: a valid request opens. */
    SDL_memset(&desired, 0, sizeof desired);
    desired.freq = 44100;
    desired.format = AUDIO_S16LSB;
    desired.channels = 1;
    desired.samples = 1024;
    desired.callback = on_samples;
    if (SDL_OpenSonvel(&desired, NULL) != 0) {
      printf("a valid open after the refusals failed: %s\n", SDL_GetError());
      failures++;
    }
  }
  SDL_QuitSonvel();
  if (failures == 0) printf("all checks passed\n");
  return failures ? 1 : 0;
}
