// Cost of drawing one 256-sample buffer with scope_trace on 16-bit memory surfaces of the
// window's and the full screen's size, as a share of the buffer's period (256 / 44100 s).
// The trace wraps about once a second of sound, so a run covers many wraps and their blits.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "scope_draw.h"
#include "scope_sweep.h"

namespace {

constexpr int samples = 256;
constexpr double period_ms = 1000.0 * samples / 44100.0;
constexpr int buffers = 20000; // about two minutes of sound
constexpr double pi = 3.14159265358979323846;

struct Size {
  int w, h, margin;
};

void measure(const Size &size) {
  border = size.margin;
  SDL_Surface *shown =
      SDL_CreateRGBSurface(SDL_SWSURFACE, size.w, size.h, 16, 0xF800, 0x07E0, 0x001F, 0);
  SDL_Surface *background =
      SDL_CreateRGBSurface(SDL_SWSURFACE, size.w, size.h, 16, 0xF800, 0x07E0, 0x001F, 0);
  if (!shown || !background) {
    std::fprintf(stderr, "bench_scope_trace: no surface: %s\n", SDL_GetError());
    return;
  }
  draw_grid(background);
  SDL_BlitSurface(background, nullptr, shown, nullptr);
  screen = shown;
  __scope = background;
  sweep_x = sweep_last_x = sweep_start_x;
  sweep_last_y = sweep_start_y;
  sweep_speed.store(default_sweep_speed(size.w));
  running.store(1);

  // A 440 Hz tone at half scale, continuous from buffer to buffer.
  std::vector<Uint8> bytes(2 * samples);
  std::vector<double> costs;
  costs.reserve(buffers);
  long frame = 0;
  for (int b = 0; b < buffers + 100; ++b) {
    for (int i = 0; i < samples; ++i, ++frame) {
      const auto v = static_cast<Sint16>(16384 * std::sin(2 * pi * 440.0 * frame / 44100.0));
      const auto u = static_cast<Uint16>(v);
      bytes[2 * i] = static_cast<Uint8>(u & 0xFF);
      bytes[2 * i + 1] = static_cast<Uint8>(u >> 8);
    }
    const auto start = std::chrono::steady_clock::now();
    scope_trace(nullptr, bytes.data(), static_cast<int>(bytes.size()));
    const auto stop = std::chrono::steady_clock::now();
    if (b >= 100) // after a warm-up
      costs.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(costs.begin(), costs.end());
  const double median = costs[costs.size() / 2];
  const double p99 = costs[costs.size() * 99 / 100];
  const double worst = costs.back();
  std::printf("%dx%d border %d: median %.4f ms (%.2f%% of %.1f ms), p99 %.4f ms (%.2f%%), "
              "max %.4f ms (%.2f%%)\n",
              size.w, size.h, size.margin, median, 100 * median / period_ms, period_ms, p99,
              100 * p99 / period_ms, worst, 100 * worst / period_ms);

  screen = nullptr;
  __scope = nullptr;
  SDL_FreeSurface(shown);
  SDL_FreeSurface(background);
}

} // namespace

int main() {
  __lock = SDL_CreateMutex();
  if (!__lock) {
    std::fprintf(stderr, "bench_scope_trace: no lock: %s\n", SDL_GetError());
    return 1;
  }
  std::printf("scope_trace per %d-sample buffer (%d buffers; target: p99 <= 5%% at 640x480)\n",
              samples, buffers);
  measure({258, 258, 1});
  measure({640, 480, 16});
  SDL_DestroyMutex(__lock);
  __lock = nullptr;
  return 0;
}
