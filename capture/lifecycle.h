/* How the library lives in its process: the mark on a thread that is inside the
 * application's callback, the lock every call holds, and the library's end when its process
 * ends or forks.  Private to the library.
 *
 * The front end defines the mark and the lock (sonvel.cpp); the shared library's own
 * lifecycle.cpp takes the library down as the process ends and makes a forked child forget
 * the parent's device.
 */
#ifndef SONVEL_LIFECYCLE_H
#define SONVEL_LIFECYCLE_H

#include <mutex>

/* Marks the calling thread as inside the application's callback for the life of the object;
 * wraps the call of the application's callback and nothing else.  Runs on the device's
 * callback thread (on Windows that can be the application's own thread, inside a pause or
 * a close). */
class CallbackScope {
public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope &) = delete;
  CallbackScope &operator=(const CallbackScope &) = delete;

private:
  bool outer_;
};

/* True while the calling thread is inside the application's callback. */
bool inside_app_callback();

/* Held by every exported call that changes the library's state, and by the take-down, so
 * that the library is never taken down in the middle of a call.  Recursive: SDL_QuitSonvel
 * comes back into SDL_CloseSonvel through the driver's quit. */
std::recursive_mutex &call_lock();

/* From its return on, every exported call does nothing and calls nothing of SDL, whose own
 * end may come next; calls already waiting for `call_lock` do nothing either.  Any thread. */
void mark_taken_down();

/* In the child of a fork, the only thread there: a new, unheld `call_lock`, since a thread
 * of the parent may have held it when the process forked. */
void renew_call_lock_after_fork();

#endif
