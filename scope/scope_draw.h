// The oscilloscope's drawing: the grid painted onto the background surface, and the capture
// callback that sweeps the live waveform across the display surface.  Also the program-wide
// state the drawing shares with the program's main thread.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef VIZMORA_SCOPE_DRAW_H
#define VIZMORA_SCOPE_DRAW_H

#include <atomic>

#include "SDL.h"

// The display surface.  Null after a mode that could not be made; the trace then draws
// nothing.  Replaced by the main thread, which holds `__lock` while it does so.
extern SDL_Surface *screen;
// The background: same size and format as `screen`, holding only the grid.  Null while a
// replacement is missing; the trace then draws nothing.  Replaced under `__lock`.
extern SDL_Surface *__scope;
// guards screen, __scope and border
extern SDL_mutex *__lock;
// Margin in pixels between the surface edge and the grid: 1 in a window, 16 in full screen.
// Written by the main thread under `__lock`.
extern int border;
// Nonzero while the main loop runs; the trace draws nothing while it is 0.  Written by the
// main thread, read by the callback thread; every access is one relaxed atomic access.
extern std::atomic<int> running;
// Sweep speed in 16.16 fixed-point pixels per millisecond.  Shared like `running`.
extern std::atomic<int> sweep_speed;

struct Rgba {
  Uint8 r, g, b, a;
};
constexpr Rgba grid_colour = {0, 0, 255, 128};
constexpr Rgba centre_colour = {65, 255, 255, 196};
constexpr Rgba trace_colour = {65, 255, 196, 255};

// The speed keys' factors, in single precision.
constexpr float slow_down = 0.9f;
constexpr float speed_up = 1.1111112f;

// Paints the grid onto surface with the current `border`.  Does nothing for a null surface,
// nor for one too small to hold at least 32 pixels between its margins each way (its line
// step would be 0).  Caller holds `__lock` once capture runs.
void draw_grid(SDL_Surface *surface);

// The row of one sample: the low 16 bits of sample as a signed value, scaled from
// -32768..32767 to 0..height - top (not offset by top).
int sample_to_row(int height, int top, int sample);

// The capture callback: draws one buffer of signed 16-bit mono samples as a stretch of trace
// on `screen`, wrapping to the left margin over a fresh copy of `__scope`.  userdata is not
// used; the bytes are valid only during the call.  Runs on the device's callback thread.
void scope_trace(void *userdata, Uint8 *stream, int len);

// The speed for a background `width` pixels wide: (width << 16) / 1000, unsigned 32-bit,
// so that one sweep across it takes about a second.
int default_sweep_speed(int width);

// speed x factor, formed in double precision and truncated toward zero; saturates at
// INT_MAX (and INT_MIN) instead of leaving the int's range.  The trace's arithmetic stays
// defined at INT_MAX: its step is then 48693247, four steps fit in 32 bits with room for
// any surface up to 62000 pixels wide, and the step times the sample count wraps by design.
int scaled_sweep_speed(int speed, float factor);

// The slowest speed the Left key leaves: the smallest whose step per sample is not 0, so the
// trace still creeps (about 0.7 pixel a second) and Right, which raises any speed above 8,
// always brings it back (45 gives 50).
constexpr int slowest_sweep_speed = 45;

// The speed after one Left press: speed x `slow_down`, but never below `slowest_sweep_speed`
// (a speed already below it is kept).
int slower_sweep_speed(int speed);
// The speed after one Right press: speed x `speed_up`, saturating at INT_MAX.
int faster_sweep_speed(int speed);

#endif
