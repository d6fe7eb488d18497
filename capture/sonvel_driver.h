/* The driver interface: what a capture driver offers the front end, and the state they
 * share.  Private to the library.
 *
 * The front end guarantees: open is called only after the driver's init succeeded and with
 * a desired request that passed AudioSpecValid; pause is called only while capture_status
 * is not SDL_AUDIO_STOPPED; close only while it is not SDL_AUDIO_STOPPED.
 * The driver must still check: whether it already has a device open (open), whether its
 * device is really open (pause), whether the device can record the request's format.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#ifndef SONVEL_DRIVER_H
#define SONVEL_DRIVER_H

#include "SDL_sonvel.h"

#include <atomic>

extern "C" {

/* One capture driver: a constant record of entry points.  All entries are called only
 * from the application's thread. */
struct InputDriver {
  const char *description;
  const char *contact; /* the maintainer's address; nothing reads it */
  int (*init)(void);   /* negative: the driver cannot be used on this machine */
  void (*quit)(void);
  int (*open)(const SDL_AudioSpec *desired, SDL_AudioSpec *obtained); /* 0 or -1 */
  void (*close)(void);
  int (*pause)(int pause_on); /* 0 or -1 */
};

/* The drivers in order of preference, ended by a null pointer.  Defined alone in the
 * driver table's source, so a test program can link its own table instead. */
extern const InputDriver *const input_drivers[];

/* Index in input_drivers of the driver init picked; -1 while not initialised.
 * Written only by the front end, on the application's thread. */
extern int current_driver;

} // extern "C"

/* SDL_AUDIO_STOPPED, SDL_AUDIO_PLAYING or SDL_AUDIO_PAUSED.  Written only by the driver,
 * on the application's thread; read from any thread (SDL_GetSonvelStatus), hence atomic. */
extern std::atomic<int> capture_status;

/* What the front end offers a driver around the application's callback.  For the life of
 * the object the calling thread is marked as inside the callback (the exported calls refuse
 * it) and holds the callback lock of SDL_LockSonvel, so that the callback never runs while
 * the application holds that lock.  Wraps the call of the application's callback and
 * nothing else.  Runs on the device's callback thread (on Windows that can be the
 * application's own thread, inside a pause or a close). */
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

/* True while the calling thread holds the lock pair (SDL_LockSonvel). */
bool holds_lock_pair();

#endif
