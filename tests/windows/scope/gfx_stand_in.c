/* Test stand-in for the three SDL_gfx line calls the scope draws with (hlineRGBA, vlineRGBA,
 * aalineRGBA), for the Windows build run under Wine: no SDL_gfx for Windows can be built on
 * the CI machines.  Built only by the CI scripts, into a private folder, and never installed.
 * It is compiled against SDL_gfx's own header so that its calls cannot drift from the real
 * ones.  Lines are clipped to the surface's clip rectangle and blended with their alpha into
 * surfaces of 8 to 32 bits per pixel; what the scope's pixel checks need and no more.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include "SDL_gfxPrimitives.h"

#include <stdlib.h>

static Uint32 read_pixel(const SDL_Surface *s, int x, int y) {
  const Uint8 *p = (const Uint8 *)s->pixels + y * s->pitch + x * s->format->BytesPerPixel;
  switch (s->format->BytesPerPixel) {
  case 1: return *p;
  case 2: return *(const Uint16 *)p;
  case 3:
#if SDL_BYTEORDER == SDL_BIG_ENDIAN
    return (Uint32)p[0] << 16 | (Uint32)p[1] << 8 | p[2];
#else
    return p[0] | (Uint32)p[1] << 8 | (Uint32)p[2] << 16;
#endif
  default: return *(const Uint32 *)p;
  }
}

static void write_pixel(SDL_Surface *s, int x, int y, Uint32 pixel) {
  Uint8 *p = (Uint8 *)s->pixels + y * s->pitch + x * s->format->BytesPerPixel;
  switch (s->format->BytesPerPixel) {
  case 1: *p = (Uint8)pixel; break;
  case 2: *(Uint16 *)p = (Uint16)pixel; break;
  case 3:
#if SDL_BYTEORDER == SDL_BIG_ENDIAN
    p[0] = (Uint8)(pixel >> 16), p[1] = (Uint8)(pixel >> 8), p[2] = (Uint8)pixel;
#else
    p[0] = (Uint8)pixel, p[1] = (Uint8)(pixel >> 8), p[2] = (Uint8)(pixel >> 16);
#endif
    break;
  default: *(Uint32 *)p = pixel; break;
  }
}

static Uint8 mix(Uint8 under, Uint8 over, unsigned weight) {
  return (Uint8)(under + ((int)over - (int)under) * (int)weight / 255);
}

/* One pixel of colour (r, g, b) laid over what is there with weight 0..255; nothing outside
 * the clip rectangle.  The surface is locked by the caller when it must be. */
static void blend(SDL_Surface *s, int x, int y, Uint8 r, Uint8 g, Uint8 b, unsigned weight) {
  const SDL_Rect *c = &s->clip_rect;
  Uint8 ur, ug, ub;
  if (weight == 0 || x < c->x || y < c->y || x >= c->x + c->w || y >= c->y + c->h) return;
  SDL_GetRGB(read_pixel(s, x, y), s->format, &ur, &ug, &ub);
  write_pixel(s, x, y, SDL_MapRGB(s->format, mix(ur, r, weight), mix(ug, g, weight),
                                  mix(ub, b, weight)));
}

static int lock(SDL_Surface *s) { return SDL_MUSTLOCK(s) ? SDL_LockSurface(s) : 0; }
static void unlock(SDL_Surface *s) {
  if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
}

/* `count` pixels from (x, y) to the right (across) or down. */
static int run(SDL_Surface *dst, int x, int y, int across, int count, Uint8 r, Uint8 g, Uint8 b,
               Uint8 a) {
  int i;
  if (!dst || lock(dst) < 0) return -1;
  for (i = 0; i < count; ++i) blend(dst, across ? x + i : x, across ? y : y + i, r, g, b, a);
  unlock(dst);
  return 0;
}

int hlineRGBA(SDL_Surface *dst, Sint16 x1, Sint16 x2, Sint16 y, Uint8 r, Uint8 g, Uint8 b,
              Uint8 a) {
  return run(dst, x1 < x2 ? x1 : x2, y, 1, abs(x2 - x1) + 1, r, g, b, a);
}

int vlineRGBA(SDL_Surface *dst, Sint16 x, Sint16 y1, Sint16 y2, Uint8 r, Uint8 g, Uint8 b,
              Uint8 a) {
  return run(dst, x, y1 < y2 ? y1 : y2, 0, abs(y2 - y1) + 1, r, g, b, a);
}

/* Along the longer axis one step a pixel; across it the coverage shared between the two
 * pixels the line passes between, in 16.16 fixed point. */
int aalineRGBA(SDL_Surface *dst, Sint16 x1, Sint16 y1, Sint16 x2, Sint16 y2, Uint8 r, Uint8 g,
               Uint8 b, Uint8 a) {
  const int steep = abs(y2 - y1) > abs(x2 - x1);
  int u0 = steep ? y1 : x1, v0 = steep ? x1 : y1, u1 = steep ? y2 : x2, v1 = steep ? x2 : y2;
  Sint64 v, slope;
  int u;
  if (!dst || lock(dst) < 0) return -1;
  if (u0 > u1) {
    int t = u0;
    u0 = u1, u1 = t, t = v0, v0 = v1, v1 = t;
  }
  slope = u1 == u0 ? 0 : ((Sint64)(v1 - v0) * 65536) / (u1 - u0);
  v = (Sint64)v0 * 65536;
  for (u = u0; u <= u1; ++u, v += slope) {
    const Sint64 whole = v >= 0 ? v / 65536 : -((-v + 65535) / 65536);
    const unsigned part = (unsigned)(v - whole * 65536); /* 0..65535: the share of whole + 1 */
    const unsigned near_weight = (unsigned)((65536u - part) * a / 65536u);
    const unsigned far_weight = (unsigned)(part * a / 65536u);
    if (steep) {
      blend(dst, (int)whole, u, r, g, b, near_weight);
      blend(dst, (int)whole + 1, u, r, g, b, far_weight);
    } else {
      blend(dst, u, (int)whole, r, g, b, near_weight);
      blend(dst, u, (int)whole + 1, r, g, b, far_weight);
    }
  }
  unlock(dst);
  return 0;
}
