// The library's end in its process, on Linux: as the process ends (main returns, exit() on
// any thread) or the library is unloaded, the device is taken down before SDL and ALSA tear
// themselves down under the threads that use them; and the child of a fork forgets the
// parent's device, whose threads it does not have.
//
// Not on Windows: a Windows process ends its other threads before it unloads its DLLs, and a
// call to the device while the loader holds its lock can deadlock.
#ifndef _WIN32

#include "lifecycle.h"
#include "queue.h"
#include "wavein/wavein.h"

#include <pthread.h>

#include <chrono>
#include <thread>

namespace {

// How long an exit() from inside the callback lets a call in progress on another thread
// settle: far longer than any call takes to reach its wait for the callback thread.
constexpr int call_settle_ms = 200;
constexpr int settle_step_ms = 5;

// A shared library's destructors run after main has returned or exit() was called, and
// before those of the libraries it depends on: SDL and ALSA still work here.  Runs on the
// thread that ends the process, while the application's other threads still run.
__attribute__((destructor)) void take_down_before_dependencies() {
  if (inside_app_callback()) {
    // exit() from inside the callback: this thread is the device's callback thread, which
    // the device's close would wait for.  No call may begin any more; only the queue thread,
    // which would go on calling SDL, is ended; the device stays as it is, and no buffer is
    // freed.  A call begun on another thread either ends soon or waits for this very
    // callback for ever, inside the device's own record; it gets a moment to reach either,
    // before this library's own statics go.
    mark_taken_down();
    queue_end_thread();
    std::unique_lock<std::recursive_mutex> hold(call_lock(), std::defer_lock);
    for (int waited = 0; waited < call_settle_ms && !hold.try_lock(); waited += settle_step_ms)
      std::this_thread::sleep_for(std::chrono::milliseconds(settle_step_ms));
    return;
  }
  // Waits for a call in progress on another thread to end first.
  std::lock_guard<std::recursive_mutex> hold(call_lock());
  SDL_QuitSonvel();
  mark_taken_down();
}

// Runs in the child of a fork, on its one thread, before fork() returns there.
void forget_parent_after_fork() {
  renew_call_lock_after_fork();
  wavein_forget_after_fork();
}

__attribute__((constructor)) void watch_forks() {
  pthread_atfork(nullptr, nullptr, forget_parent_after_fork);
}

} // namespace

#endif
