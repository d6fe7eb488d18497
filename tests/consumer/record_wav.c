/* record_wav: records from the default input into a WAV file.
 *   cc record_wav.c $(pkg-config --cflags --libs SDL_sonvel) -o record_wav
 *   ./record_wav out.wav 3
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <stdio.h>
#include <stdlib.h>

#include "SDL.h"
#include "SDL_sonvel.h"

static Uint32 data_bytes; /* written by the callback; read elsewhere under SDL_LockSonvel */

/* Runs on the device's callback thread, once for every buffer that holds data.
 * The bytes are valid only during the call: copy or write them out before returning. */
static void on_samples(void *userdata, Uint8 *stream, int len) {
  FILE *out = (FILE *)userdata;
  data_bytes += (Uint32)fwrite(stream, 1, (size_t)len, out);
}

static void put_le(FILE *out, Uint32 value, int bytes) {
  int i;
  for (i = 0; i < bytes; ++i)
    fputc((int)((value >> (8 * i)) & 0xFF), out);
}

/* The 44-byte header of a PCM WAV file holding data_size bytes in the obtained format. */
static void write_header(FILE *out, const SDL_AudioSpec *spec, Uint32 data_size) {
  Uint32 bits = spec->format & 0xFF; /* AUDIO_U8: 8, AUDIO_S16LSB: 16 */
  Uint32 block = spec->channels * bits / 8;
  fwrite("RIFF", 1, 4, out);
  put_le(out, 36 + data_size, 4);
  fwrite("WAVEfmt ", 1, 8, out);
  put_le(out, 16, 4); /* size of the format chunk */
  put_le(out, 1, 2);  /* PCM */
  put_le(out, spec->channels, 2);
  put_le(out, (Uint32)spec->freq, 4);
  put_le(out, (Uint32)spec->freq * block, 4); /* bytes per second */
  put_le(out, block, 2);
  put_le(out, bits, 2);
  fwrite("data", 1, 4, out);
  put_le(out, data_size, 4);
}

int main(int argc, char *argv[]) {
  SDL_AudioSpec desired, obtained;
  FILE *out;
  int seconds = argc > 2 ? atoi(argv[2]) : 3;
  int second;

  if (argc < 2) {
    fprintf(stderr, "usage: %s OUT.wav [SECONDS]\n", argv[0]);
    return 2;
  }
  out = fopen(argv[1], "wb");
  if (!out) {
    perror(argv[1]);
    return 1;
  }

  SDL_memset(&desired, 0, sizeof desired);
  desired.freq = 44100;
  desired.format = AUDIO_S16LSB;
  desired.channels = 1;
  desired.samples = 1024; /* sample frames per buffer: 2048 bytes, about 23 ms */
  desired.callback = on_samples;
  desired.userdata = out;

  if (SDL_InitSonvel() < 0) {
    fprintf(stderr, "SDL_InitSonvel: %s", SDL_GetError());
    return 1;
  }
  if (SDL_OpenSonvel(&desired, &obtained) < 0) { /* open, but paused */
    fprintf(stderr, "SDL_OpenSonvel failed: %s\n", SDL_GetError());
    SDL_QuitSonvel();
    return 1;
  }
  write_header(out, &obtained, 0); /* no callback runs before SDL_PauseSonvel(0) */

  SDL_PauseSonvel(0); /* start recording */
  for (second = 1; second <= seconds; ++second) {
    Uint32 so_far;
    SDL_Delay(1000);
    SDL_LockSonvel(); /* on_samples does not run while this is held */
    so_far = data_bytes;
    SDL_UnlockSonvel();
    printf("%d s: %lu bytes\n", second, (unsigned long)so_far);
  }
  SDL_CloseSonvel(); /* the last buffers reach on_samples before this returns */
  SDL_QuitSonvel();

  fseek(out, 0, SEEK_SET);
  write_header(out, &obtained, data_bytes);
  fclose(out);
  printf("%s: %lu bytes of %d Hz, %d channel(s), %d-bit\n", argv[1], (unsigned long)data_bytes,
         obtained.freq, obtained.channels, obtained.format & 0xFF);
  return 0;
}
