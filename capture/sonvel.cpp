// The exported capture calls: pick a driver at init, check each call, forward it to the
// chosen driver.  Every call that changes state holds one lock, and none is let through from
// inside the application's callback or after the library was taken down.
#include "lifecycle.h"
#include "sonvel_driver.h"

#include <atomic>
#include <new>

int current_driver = -1;
int capture_status = SDL_AUDIO_STOPPED;

namespace {

constexpr const char not_initialized[] = "Not initialized, call SDL_InitSonvel() first\n";

thread_local bool in_app_callback = false;
std::recursive_mutex calls; // guards current_driver, capture_status and the driver's state
std::atomic<bool> taken_down{false};

const InputDriver &driver() { return *input_drivers[current_driver]; }

// Lets one exported call through, holding `calls` for its life.  Shut while the caller is
// inside the application's callback: the device cannot be changed from its own callback
// thread, which the driver would wait for, or under a buffer being delivered; the call is
// refused with the reason set.  Shut for good, without a word, once the library was taken
// down.
class CallGate {
public:
  explicit CallGate(const char *call) {
    if (taken_down) return;
    if (in_app_callback) {
      SDL_SetError("%s() not allowed from inside the capture callback\n", call);
      return;
    }
    hold_ = std::unique_lock<std::recursive_mutex>(calls);
    open_ = !taken_down;
  }
  explicit operator bool() const { return open_; }

private:
  std::unique_lock<std::recursive_mutex> hold_;
  bool open_ = false;
};

} // namespace

CallbackScope::CallbackScope() : outer_(in_app_callback) { in_app_callback = true; }
CallbackScope::~CallbackScope() { in_app_callback = outer_; }

bool inside_app_callback() { return in_app_callback; }

std::recursive_mutex &call_lock() { return calls; }

void mark_taken_down() { taken_down = true; }

// The old lock is abandoned, not destroyed: the thread that may hold it is not in this
// process.
void renew_call_lock_after_fork() { new (&calls) std::recursive_mutex; }

extern "C" {

int SDL_InitSonvel(void) {
  const CallGate gate("SDL_InitSonvel");
  if (!gate) return -1;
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
  const CallGate gate("SDL_OpenSonvel");
  if (!gate) return -1;
  if (current_driver < 0) {
    SDL_SetError("%s", not_initialized);
    return -1;
  }
  if (!AudioSpecValid(desired)) return -1;
  return driver().open(desired, obtained);
}

int SDL_PauseSonvel(int pause_on) {
  const CallGate gate("SDL_PauseSonvel");
  if (!gate) return -1;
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
  const CallGate gate("SDL_CloseSonvel");
  if (!gate) return;
  if (current_driver >= 0 && capture_status != SDL_AUDIO_STOPPED) driver().close();
}

void SDL_QuitSonvel(void) {
  const CallGate gate("SDL_QuitSonvel");
  if (!gate) return;
  if (current_driver < 0) return;
  SDL_CloseSonvel();
  driver().quit();
  current_driver = -1;
}

SDL_audiostatus SDL_GetSonvelStatus(void) { return static_cast<SDL_audiostatus>(capture_status); }

} // extern "C"
