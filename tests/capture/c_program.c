/* A C program that includes the public header the SDL 1.2 way and links the library. */
/* Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib */
#include "SDL.h"
#include "SDL_sonvel.h"

#include <stdio.h>
#include <string.h>

/* Checks from plain C, without opening a device, that requests are judged and measured correctly
   and that the library starts out stopped; the first mismatch exits with 1. */
int main(int argc, char *argv[]) {
  SDL_AudioSpec spec;
  (void)argc;
  (void)argv;
  memset(&spec, 0, sizeof spec);
  spec.freq = 44100;
  spec.format = AUDIO_S16LSB;
  spec.channels = 1;
  spec.samples = 256;
  /* 256 mono samples of 2 bytes make 512 bytes; 256 * 1000 / 44100 is 5.8 ms, cut to 5. */
  if (!AudioSpecValid(&spec) || AudioSpecSize(&spec) != 512 || AudioSpecTicks(&spec) != 5) {
    fprintf(stderr, "a good request was judged wrongly\n");
    return 1;
  }
  spec.freq = 16000;
  if (AudioSpecValid(&spec) || strcmp(SDL_GetError(), "Invalid frequency: 16000\n") != 0) {
    fprintf(stderr, "a bad request was not refused as expected: %s", SDL_GetError());
    return 1;
  }
  /* No open came before this, so even unpausing has to fail. */
  if (SDL_GetSonvelStatus() != SDL_AUDIO_STOPPED || SDL_PauseSonvel(0) != -1) {
    fprintf(stderr, "the library is not in its initial state\n");
    return 1;
  }
  puts("ok");
  return 0;
}
