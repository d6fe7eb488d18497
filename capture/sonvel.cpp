// The exported capture calls: pick a driver at init, check each call, forward it to the
// chosen driver.
#include "sonvel_driver.h"

int current_driver = -1;
int capture_status = SDL_AUDIO_STOPPED;

namespace {

constexpr const char not_initialized[] = "Not initialized, call SDL_InitSonvel() first\n";

const InputDriver &driver() { return *input_drivers[current_driver]; }

} // namespace

extern "C" {

int SDL_InitSonvel(void) {
  if (current_driver >= 0) {
    SDL_SetError("Audio Input already initialized!\n");
    return -1;
  }
  for (int i = 0; input_drivers[i]; ++i) {
    if (input_drivers[i]->init() >= 0) {
      current_driver = i;
      return 0;
    }
  }
  SDL_SetError("No usable input drivers\n");
  return -1;
}

int SDL_OpenSonvel(const SDL_AudioSpec *desired, SDL_AudioSpec *obtained) {
  if (current_driver < 0) {
    SDL_SetError("%s", not_initialized);
    return -1;
  }
  if (!AudioSpecValid(desired)) return -1;
  return driver().open(desired, obtained);
}

int SDL_PauseSonvel(int pause_on) {
  if (current_driver < 0) {
    SDL_SetError("%s", not_initialized);
    return -1;
  }
  if (capture_status == SDL_AUDIO_STOPPED) {
    SDL_SetError("Audio not open, call SDL_OpenSonvel() first\n");
    return -1;
  }
  return driver().pause(pause_on);
}

void SDL_CloseSonvel(void) {
  if (current_driver >= 0 && capture_status != SDL_AUDIO_STOPPED) driver().close();
}

void SDL_QuitSonvel(void) {
  if (current_driver < 0) return;
  SDL_CloseSonvel();
  driver().quit();
  current_driver = -1;
}

SDL_audiostatus SDL_GetSonvelStatus(void) { return static_cast<SDL_audiostatus>(capture_status); }

} // extern "C"
