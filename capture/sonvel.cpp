// The exported capture calls: pick a driver at init, check each call, forward it to the
// chosen driver.  Every call that changes state holds one plain lock for its life and does
// its work in a `..._locked` step, which quit and the process's end share; none is let
// through from inside the application's callback or after the library was taken down.
// Also the lock pair that keeps the application's callback from running.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "lifecycle.h"
#include "sonvel_driver.h"

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

int current_driver = -1;
std::atomic<int> capture_status{SDL_AUDIO_STOPPED};

namespace {

constexpr const char not_initialized[] = "Not initialized, call SDL_InitSonvel() first\n";

std::mutex calls; // guards current_driver and the driver's state
std::atomic<bool> taken_down{false};
// Held around every call of the application's callback and by SDL_LockSonvel; recursive,
// since SDL's lock pair nests.
std::recursive_mutex callback_lock;

thread_local bool in_app_callback = false;
thread_local bool holds_calls = false;    // this thread is inside an exported call
thread_local int callback_lock_depth = 0; // how often this thread holds callback_lock
thread_local int app_lock_depth = 0;      // how much of it is SDL_LockSonvel's

const InputDriver &driver() { return *input_drivers[current_driver]; }

// Whether SDL gives the calling thread an error string of its own.  Classic SDL 1.2 keeps
// one for each thread it created and a single one for every other thread, the
// application's main thread and the device's callback thread among them, so a refusal set
// on the callback thread would overwrite the text the application's thread reads.  Its
// compatibility layer over SDL 2 (1.2.50 and later) keeps one for every thread.
bool own_error_string() {
  static const bool per_thread = [] {
    const SDL_version *v = SDL_Linked_Version();
    return v && (v->major > 1 || v->minor > 2 || v->patch >= 50);
  }();
  return per_thread;
}

// Lets one exported call through, holding `calls` for its life.  Shut while the caller is
// inside the application's callback: the device cannot be changed from its own callback
// thread, which the driver would wait for, or under a buffer being delivered; the call is
// refused, with the reason set where that thread's error string is its own, also where the
// callback runs on the application's thread inside a pause or a close (Windows).  Shut
// without a word on a thread already inside a call (a signal handler's), and for good once
// the library was taken down.
class CallGate {
public:
  explicit CallGate(const char *call) {
    if (taken_down) return;
    if (in_app_callback) {
      if (own_error_string()) SDL_SetError("%s() not allowed from inside the capture callback\n", call);
      return;
    }
    if (holds_calls) return;
    hold_ = std::unique_lock<std::mutex>(calls);
    holds_calls = true;
    open_ = !taken_down;
  }
  ~CallGate() {
    if (hold_) holds_calls = false;
  }
  CallGate(const CallGate &) = delete;
  CallGate &operator=(const CallGate &) = delete;
  explicit operator bool() const { return open_; }

private:
  std::unique_lock<std::mutex> hold_;
  bool open_ = false;
};

// The steps of the exported calls.  Caller holds `calls`.
int init_locked() {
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

int open_locked(const SDL_AudioSpec *desired, SDL_AudioSpec *obtained) {
  if (current_driver < 0) {
    SDL_SetError("%s", not_initialized);
    return -1;
  }
  if (!AudioSpecValid(desired)) return -1;
  return driver().open(desired, obtained);
}

int pause_locked(int pause_on) {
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

void close_locked() {
  if (current_driver >= 0 && capture_status != SDL_AUDIO_STOPPED) driver().close();
}

// The driver's quit finds the device closed already and does not come back into the calls.
void quit_locked() {
  if (current_driver < 0) return;
  close_locked();
  driver().quit();
  current_driver = -1;
}

// Tries `lock` every few milliseconds for up to `bound`; true once it is held.  A poll, not a
// timed lock: the process's end does this once, and ThreadSanitizer does not see timed
// locks.
template <typename Lockable> bool try_lock_within(Lockable &lock, std::chrono::milliseconds bound) {
  constexpr auto step = std::chrono::milliseconds(5);
  for (auto waited = std::chrono::milliseconds(0);; waited += step) {
    if (lock.try_lock()) return true;
    if (waited >= bound) return false;
    std::this_thread::sleep_for(step);
  }
}

} // namespace

CallbackScope::CallbackScope() : outer_(in_app_callback) {
  callback_lock.lock();
  ++callback_lock_depth;
  in_app_callback = true;
}

CallbackScope::~CallbackScope() {
  in_app_callback = outer_;
  --callback_lock_depth;
  callback_lock.unlock();
}

bool inside_app_callback() { return in_app_callback; }

bool holds_lock_pair() { return app_lock_depth > 0; }

void frontend_shut() { taken_down = true; }

bool frontend_take_down(std::chrono::milliseconds pair_bound) {
  // Shut first: `calls` is not fair, and a thread that calls again and again (the program
  // goes on while another thread ends it) would otherwise take it back before this one for
  // seconds.  A call under way ends; those after it are refused.
  frontend_shut();
  if (holds_calls) return true;
  // Another thread that holds the pair past the bound would stop the callback the close
  // below waits for, for ever (and may itself wait inside a call for that callback).  Only
  // looked at, never kept: the close's callbacks take it.
  if (!try_lock_within(callback_lock, pair_bound)) return false;
  callback_lock.unlock();
  // The process ends on this thread: a lock pair it left held would stop the callback that
  // the close below waits for.
  for (; app_lock_depth > 0; --app_lock_depth, --callback_lock_depth)
    callback_lock.unlock();
  const std::lock_guard<std::mutex> hold(calls);
  quit_locked();
  return true;
}

void frontend_settle(std::chrono::milliseconds bound) {
  if (holds_calls) return;
  std::unique_lock<std::mutex> hold(calls, std::defer_lock);
  try_lock_within(hold, bound);
}

// The old locks are abandoned, not destroyed: a thread that may hold them is not in this
// process.
void frontend_forget_after_fork() {
  new (&calls) std::mutex;
  if (holds_calls) calls.lock();
  new (&callback_lock) std::recursive_mutex;
  for (int i = 0; i < callback_lock_depth; ++i)
    callback_lock.lock();
}

extern "C" {

int SDL_InitSonvel(void) {
  const CallGate gate("SDL_InitSonvel");
  return gate ? init_locked() : -1;
}

int SDL_OpenSonvel(const SDL_AudioSpec *desired, SDL_AudioSpec *obtained) {
  const CallGate gate("SDL_OpenSonvel");
  return gate ? open_locked(desired, obtained) : -1;
}

int SDL_PauseSonvel(int pause_on) {
  const CallGate gate("SDL_PauseSonvel");
  return gate ? pause_locked(pause_on) : -1;
}

void SDL_CloseSonvel(void) {
  const CallGate gate("SDL_CloseSonvel");
  if (gate) close_locked();
}

void SDL_QuitSonvel(void) {
  const CallGate gate("SDL_QuitSonvel");
  if (gate) quit_locked();
}

SDL_audiostatus SDL_GetSonvelStatus(void) {
  return static_cast<SDL_audiostatus>(capture_status.load());
}

void SDL_LockSonvel(void) {
  callback_lock.lock();
  ++callback_lock_depth;
  ++app_lock_depth;
}

void SDL_UnlockSonvel(void) {
  if (app_lock_depth == 0) return; // not held by this thread's SDL_LockSonvel
  --app_lock_depth;
  --callback_lock_depth;
  callback_lock.unlock();
}

} // extern "C"
