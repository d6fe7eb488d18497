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

namespace {

// A shared library's destructors run after main has returned or exit() was called, and
// before those of the libraries it depends on: SDL and ALSA still work here.  Runs on the
// thread that ends the process, while the application's other threads still run.
__attribute__((destructor)) void take_down_before_dependencies() {
  if (inside_app_callback()) {
    // exit() from inside the callback: this thread is the device's callback thread, which
    // the device's close would wait for.  Only the queue thread, which would go on calling
    // SDL, is ended; the device stays as it is, and no buffer is freed.  No wait for
    // `call_lock`: a call in progress on another thread may be waiting for this very
    // callback, and never return.
    queue_end_thread();
    mark_taken_down();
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
