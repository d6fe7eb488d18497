// The trace's sweep state, private to the drawing; declared here for its tests.
// Touched only by scope_trace, which runs on the device's callback thread.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef VIZMORA_SCOPE_SWEEP_H
#define VIZMORA_SCOPE_SWEEP_H

#include "SDL.h"

// 16.16 fixed-point x of the trace's current end.
extern Uint32 sweep_x;
// 16.16 fixed-point x of the start of the last segment drawn.
extern Uint32 sweep_last_x;
// Row of the last point drawn.
extern int sweep_last_y;

// The part of `screen` the last drawing callback updated.
extern SDL_Rect trace_update;

constexpr Uint32 sweep_start_x = 0x10000;
constexpr int sweep_start_y = 128;

#endif
