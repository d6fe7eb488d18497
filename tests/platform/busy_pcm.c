/* An ALSA PCM plugin for the tests: a device that exists but another program holds, so that
 * every open fails with EBUSY, as a sound card's does while it is in use.  A configuration
 * names it with `pcm_type.sonvel_busy { lib "PATH" }` and `pcm.!default { type sonvel_busy }`.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>

SND_PCM_PLUGIN_DEFINE_FUNC(sonvel_busy) {
  (void)pcmp;
  (void)name;
  (void)root;
  (void)conf;
  (void)stream;
  (void)mode;
  return -EBUSY;
}
SND_PCM_PLUGIN_SYMBOL(sonvel_busy)
