// Vizmora, the oscilloscope: sets up SDL video and the capture library, opens a square window
// with the grid, records mono 16-bit sound at 44100 samples per second into scope_trace, and
// runs the event loop (speed keys, Alt+Enter, resize, Escape) until asked to quit.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include <cstdio>
#include <string>

#include "SDL.h"
#include "SDL_sonvel.h"
#include "scope_draw.h"

namespace {

constexpr int bits_per_pixel = 16;
constexpr Uint32 window_flags = SDL_ANYFORMAT | SDL_RESIZABLE;
constexpr Uint32 fullscreen_flags = SDL_FULLSCREEN | SDL_ANYFORMAT;
constexpr int fullscreen_width = 640, fullscreen_height = 480;
constexpr int grid_side = 256, min_side = 128, grid_unit = 32;
// Said after "Can't open audio input: " when the capture library gave no reason.
constexpr const char *no_open_reason = "the capture library gave no reason";

// A new background for `screen`: a copy of its format, cleared to black, with the grid.  The
// clearing matters: after a mode change the new display surface may hold leftover pixels,
// which SDL_DisplayFormat would copy.  Returns null if and only if it could not be made.
// Caller holds `__lock` once capture runs.
SDL_Surface *make_background() {
  SDL_Surface *background = SDL_DisplayFormat(screen);
  if (!background) return nullptr;
  SDL_FillRect(background, nullptr, 0);
  draw_grid(background);
  return background;
}

// Releases the background; the trace sees the null and stops drawing.  Caller holds `__lock`
// once capture runs.
void free_background() {
  SDL_FreeSurface(__scope);
  __scope = nullptr;
}

// Holds `__lock` for the main thread while it replaces the surfaces.
class MainLock {
public:
  MainLock() { SDL_mutexP(__lock); }
  ~MainLock() { SDL_mutexV(__lock); }
  MainLock(const MainLock &) = delete;
  MainLock &operator=(const MainLock &) = delete;
};

struct WindowState {
  bool fullscreen = false;
  int saved_width = 0, saved_height = 0; // the window's size before full screen
};

// Switches between a window and 640x480 full screen.  False, with the reason printed, when
// the new mode or its background could not be made; `__lock` is then released again and the
// missing surface is null.  Called only from the application's thread.
bool toggle_fullscreen(WindowState &state) {
  MainLock lock;
  if (state.fullscreen) {
    state.fullscreen = false;
    border = 1;
    screen = SDL_SetVideoMode(state.saved_width, state.saved_height, bits_per_pixel, window_flags);
    free_background();
    if (!screen) {
      std::fprintf(stderr, "Couldn't change from fullscreen to windowed!\n");
      return false;
    }
    __scope = make_background();
    SDL_ShowCursor(1);
  } else {
    state.fullscreen = true;
    border = 16;
    state.saved_width = screen->w;
    state.saved_height = screen->h;
    screen =
        SDL_SetVideoMode(fullscreen_width, fullscreen_height, bits_per_pixel, fullscreen_flags);
    free_background();
    if (!screen) {
      std::fprintf(stderr, "Couldn't change from windowed to fullscreen!\n");
      return false;
    }
    __scope = make_background();
    SDL_ShowCursor(0);
  }
  if (!__scope) {
    std::fprintf(stderr, "Couldn't create backbuffer..\n");
    return false;
  }
  SDL_BlitSurface(__scope, nullptr, screen, nullptr);
  SDL_Flip(screen);
  sweep_speed.store(default_sweep_speed(__scope->w), std::memory_order_relaxed);
  return true;
}

// Makes the window square again after the user resized it to width x height: the smaller
// side, at least 128, cut to a multiple of 32, plus the margins.  No flip: the trace reveals
// the new background strip by strip.  False, with the reason printed, when the mode or its
// background could not be made.  Called only from the application's thread.
bool resize(int width, int height) {
  int side = width < height ? width : height;
  if (side < min_side) side = min_side;
  MainLock lock;
  const int size = side - side % grid_unit + 2 * border;
  screen = SDL_SetVideoMode(size, size, bits_per_pixel, window_flags);
  free_background();
  if (!screen) {
    std::fprintf(stderr, "Couldn't resize the window to %dx%d!\n", size, size);
    return false;
  }
  __scope = make_background();
  if (!__scope) {
    std::fprintf(stderr, "Couldn't create backbuffer..\n");
    return false;
  }
  SDL_BlitSurface(__scope, nullptr, screen, nullptr);
  sweep_speed.store(default_sweep_speed(__scope->w), std::memory_order_relaxed);
  return true;
}

// Ends the program after a mode change failed.  A callback may still be waiting for
// `__lock`; it finds a surface missing and draws nothing.  Capture close returns only once
// no callback runs any more, so the lock can go after it.
int end_after_failed_mode_change() {
  SDL_CloseSonvel();
  SDL_DestroyMutex(__lock);
  __lock = nullptr;
  SDL_Quit();
  return -1;
}

void change_speed(int (*change)(int)) {
  sweep_speed.store(change(sweep_speed.load(std::memory_order_relaxed)),
                    std::memory_order_relaxed);
}

// Handles one event.  False when the program must end after a failed mode change.
bool handle_event(const SDL_Event &event, WindowState &state) {
  switch (event.type) {
  case SDL_KEYDOWN: {
    // The modifiers as they were when the key went down: by the time the event is handled
    // a quick Alt+Enter has already let Alt go.
    const SDLMod modifiers = event.key.keysym.mod;
    switch (event.key.keysym.sym) {
    case SDLK_LEFT:
    case SDLK_KP4:
      change_speed(slower_sweep_speed);
      break;
    case SDLK_RIGHT:
    case SDLK_KP6:
      change_speed(faster_sweep_speed);
      break;
    case SDLK_ESCAPE:
      std::fprintf(stderr, "ESC pressed, quitting\n");
      running.store(0, std::memory_order_relaxed);
      break;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      if (modifiers & KMOD_ALT) return toggle_fullscreen(state);
      break;
    default:
      break;
    }
    break;
  }
  case SDL_QUIT:
    std::fprintf(stderr, "Quit message recieved, quitting\n");
    running.store(0, std::memory_order_relaxed);
    break;
  case SDL_VIDEORESIZE:
    // Full screen keeps its mode.  Some window systems (Wine's, for one) stretch the full
    // screen window over the whole display and report that as a resize; taken for the
    // user's, it would make a window with the full screen's margin, whose own resize report
    // grows it again, without end.
    if (state.fullscreen) break;
    return resize(event.resize.w, event.resize.h);
  default:
    break;
  }
  return true;
}

} // namespace

int main(int argc, char *argv[]) {
  (void)argc;
  (void)argv;
  if (SDL_Init(SDL_INIT_VIDEO) < 0) {
    std::fprintf(stderr, "Can't init SDL!\n");
    return -1;
  }
  if (SDL_InitSonvel() < 0) {
    // SDL_Quit clears the error string, so its text is kept from before.
    const std::string reason = SDL_GetError();
    SDL_Quit();
    std::fprintf(stderr, "Couldn't initialize input: %s\n", reason.c_str());
    return -1;
  }
  const int side = grid_side + 2 * border;
  screen = SDL_SetVideoMode(side, side, bits_per_pixel, window_flags);
  if (!screen) {
    std::fprintf(stderr, "Can't init video!\n");
    SDL_Quit();
    return -1;
  }
  SDL_WM_SetCaption("Vizmora", nullptr);
  __scope = make_background();
  if (!__scope) {
    std::fprintf(stderr, "Couldn't create backbuffer..\n");
    SDL_Quit();
    return -1;
  }
  SDL_BlitSurface(__scope, nullptr, screen, nullptr);
  SDL_Flip(screen);
  __lock = SDL_CreateMutex();
  if (!__lock) {
    std::fprintf(stderr, "Couldn't create lock: %s\n", SDL_GetError());
    SDL_Quit();
    return -1;
  }

  SDL_AudioSpec desired = {};
  SDL_AudioSpec obtained = {};
  desired.freq = 44100;
  desired.format = AUDIO_S16LSB;
  desired.channels = 1;
  desired.samples = 256;
  desired.callback = scope_trace;
  desired.userdata = &obtained;
  // Some failures of the open leave SDL's error string as it was; cleared first, it then
  // holds no older text (SDL_DisplayFormat's, for one) to be taken for the reason.
  SDL_ClearError();
  if (SDL_OpenSonvel(&desired, &obtained) < 0) {
    const char *reason = SDL_GetError();
    std::fprintf(stderr, "Can't open audio input: %s\n",
                 reason && *reason ? reason : no_open_reason);
    SDL_Quit();
    return -1;
  }
  running.store(1, std::memory_order_relaxed);
  sweep_speed.store(default_sweep_speed(__scope->w), std::memory_order_relaxed);
  SDL_PauseSonvel(0);

  WindowState state;
  while (running.load(std::memory_order_relaxed)) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      if (!handle_event(event, state)) return end_after_failed_mode_change();
    }
    SDL_Delay(10);
  }

  // `running` is already 0, so a callback that starts from here on draws nothing.  One that
  // tested it just before may still be drawing: SDL_CloseSonvel returns only after the
  // device's callback thread has ended (the wave-input layer joins it in waveInClose), so
  // no callback runs once it has returned, and only then are the surfaces and the lock freed.
  std::fprintf(stderr, "Loop broken\n");
  SDL_CloseSonvel();
  std::fprintf(stderr, "Audio closed\n");
  SDL_QuitSonvel();
  std::fprintf(stderr, "Audio deinitialized\n");
  free_background();
  std::fprintf(stderr, "__scope freed\n");
  SDL_DestroyMutex(__lock);
  __lock = nullptr;
  std::fprintf(stderr, "__lock destroyed\n");
  SDL_Quit();
  std::fprintf(stderr, "SDL_Quit() called\n");
  return 0;
}
