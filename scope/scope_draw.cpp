// The oscilloscope's drawing: the grid, the mapping of a sample to a row, and the sweeping
// trace drawn by the capture callback.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "scope_draw.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "SDL_gfxPrimitives.h"
#include "scope_sweep.h"

SDL_Surface *screen = nullptr;
SDL_Surface *__scope = nullptr;
SDL_mutex *__lock = nullptr;
int border = 1;
std::atomic<int> running{0};
std::atomic<int> sweep_speed{0};

Uint32 sweep_x = sweep_start_x;
Uint32 sweep_last_x = sweep_start_x;
int sweep_last_y = sweep_start_y;
SDL_Rect trace_update = {0, 0, 0, 0};

namespace {

// 65536 / 44.1, rounded down: turns a speed per millisecond into a step per sample.
constexpr Sint64 samples_per_ms_16 = 1486;
static_assert(((slowest_sweep_speed - 1) * samples_per_ms_16) >> 16 == 0 &&
                  (slowest_sweep_speed * samples_per_ms_16) >> 16 == 1,
              "the slowest speed is the smallest with a step per sample");

void vertical_lines(SDL_Surface *surface, int step, const Rgba &c) {
  const int w = surface->w, h = surface->h;
  for (int x = border; x <= w - border; x += step)
    vlineRGBA(surface, static_cast<Sint16>(x), static_cast<Sint16>(border),
              static_cast<Sint16>(h - border), c.r, c.g, c.b, c.a);
}

void horizontal_lines(SDL_Surface *surface, int step, const Rgba &c) {
  const int w = surface->w, h = surface->h;
  for (int y = border; y <= h - border; y += step)
    hlineRGBA(surface, static_cast<Sint16>(border), static_cast<Sint16>(w - border),
              static_cast<Sint16>(y), c.r, c.g, c.b, c.a);
}

// Sample i of a buffer of little-endian signed 16-bit samples, whatever its alignment.
int read_sample(const Uint8 *stream, int i) {
  Uint16 raw;
  std::memcpy(&raw, stream + 2 * static_cast<size_t>(i), sizeof raw);
  return static_cast<Sint16>(SDL_SwapLE16(raw));
}

// Holds `__lock` for one callback; held() is false when it could not be taken.
class TraceLock {
public:
  TraceLock() : held_(__lock != nullptr && SDL_mutexP(__lock) == 0) {}
  ~TraceLock() {
    if (held_) SDL_mutexV(__lock);
  }
  TraceLock(const TraceLock &) = delete;
  TraceLock &operator=(const TraceLock &) = delete;
  bool held() const { return held_; }

private:
  bool held_;
};

} // namespace

void draw_grid(SDL_Surface *surface) {
  if (!surface) return;
  const int w = surface->w, h = surface->h;
  const int fine_x = (w - 2 * border) / 32, fine_y = (h - 2 * border) / 32;
  // The coarse steps are four times larger, so these two decide whether the loops end.
  if (fine_x < 1 || fine_y < 1) return;
  vertical_lines(surface, fine_x, grid_colour);
  horizontal_lines(surface, fine_y, grid_colour);
  // Drawn over fine lines with the same translucent colour, the coarse ones come out stronger.
  vertical_lines(surface, (w - 2 * border) / 8, grid_colour);
  horizontal_lines(surface, (h - 2 * border) / 8, grid_colour);
  const Rgba &c = centre_colour;
  vlineRGBA(surface, static_cast<Sint16>(w / 2), static_cast<Sint16>(border + 1),
            static_cast<Sint16>(h - border - 1), c.r, c.g, c.b, c.a);
  hlineRGBA(surface, static_cast<Sint16>(border + 1), static_cast<Sint16>(w - border - 1),
            static_cast<Sint16>(h / 2), c.r, c.g, c.b, c.a);
}

int sample_to_row(int height, int top, int sample) {
  const Sint64 s = static_cast<Sint16>(static_cast<Uint16>(sample));
  // In 64 bits: equal to the 32-bit product wherever that is defined (any height < 32768).
  return static_cast<int>((s + 32768) * (static_cast<Sint64>(height) - top) / 65536);
}

void scope_trace(void *userdata, Uint8 *stream, int len) {
  (void)userdata;
  const int n = len / 2 - 1;
  const Sint64 speed = sweep_speed.load(std::memory_order_relaxed);
  const Uint32 step = static_cast<Uint32>(static_cast<Uint64>(speed * samples_per_ms_16) >> 16);
  Uint32 end = sweep_x + step * static_cast<Uint32>(n);
  if (running.load(std::memory_order_relaxed) == 0) return;

  TraceLock lock;
  // After a failed mode change the surfaces stay missing until capture is closed.
  if (!lock.held() || !screen || !__scope) return;

  const int width = screen->w, height = screen->h;
  Sint64 rect_x = sweep_x >> 16;
  Sint64 rect_w = ((end - sweep_x) >> 16) + 1;

  const bool must_lock = SDL_MUSTLOCK(screen);
  if (must_lock) {
    std::fputs("<", stdout);
    // Pixels that cannot be reached are not drawn; the sweep stays where it was.
    if (SDL_LockSurface(screen) < 0) return;
  }
  bool locked = must_lock;
  const Uint32 right_margin = static_cast<Uint32>(width - border) << 16;
  for (int i = 0; sweep_x < end && i + 4 < n; i += 4) {
    sweep_last_x = sweep_x;
    sweep_x += 4 * step;
    if (sweep_x > right_margin) {
      end -= static_cast<Uint32>(width) << 16;
      sweep_x = sweep_last_x = static_cast<Uint32>(border) << 16;
      // SDL refuses to blit onto a locked surface, which would leave the old trace standing.
      if (locked) SDL_UnlockSurface(screen);
      SDL_BlitSurface(__scope, nullptr, screen, nullptr); // wipes the old trace
      rect_x = 0;
      rect_w = width;
      if (locked && SDL_LockSurface(screen) < 0) {
        locked = false;
        break; // the fresh grid is shown; the rest of this buffer is not drawn
      }
    }
    const int row = sample_to_row(height, 0, read_sample(stream, i));
    const Rgba &c = trace_colour;
    aalineRGBA(screen, static_cast<Sint16>(sweep_last_x >> 16), static_cast<Sint16>(sweep_last_y),
               static_cast<Sint16>(sweep_x >> 16), static_cast<Sint16>(row), c.r, c.g, c.b, c.a);
    sweep_last_y = row;
  }
  if (must_lock) {
    std::fputs(">", stdout);
    if (locked) SDL_UnlockSurface(screen);
  }
  // The strip can reach past the right edge (a last segment, a very high speed, a surface
  // that shrank under the sweep): update only what lies on the surface.
  if (rect_x < width) {
    const Sint64 w = rect_w < width - rect_x ? rect_w : width - rect_x;
    trace_update = {static_cast<Sint16>(rect_x), 0, static_cast<Uint16>(w),
                    static_cast<Uint16>(height)};
    SDL_UpdateRect(screen, trace_update.x, trace_update.y, trace_update.w, trace_update.h);
  } else {
    trace_update = {0, 0, 0, 0};
  }
}

int default_sweep_speed(int width) {
  return static_cast<int>((static_cast<Uint32>(width) << 16) / 1000u);
}

int scaled_sweep_speed(int speed, float factor) {
  const double product = static_cast<double>(speed) * static_cast<double>(factor);
  if (product >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (product <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(product);
}

int slower_sweep_speed(int speed) {
  const int slower = scaled_sweep_speed(speed, slow_down);
  const int floor = speed < slowest_sweep_speed ? speed : slowest_sweep_speed;
  return slower < floor ? floor : slower;
}

int faster_sweep_speed(int speed) { return scaled_sweep_speed(speed, speed_up); }
