// The exported wave-input calls and the registry of open devices.
//
// The application's calls set a device's state under `layer_lock` and wake its callback
// thread through an eventfd; start, reset and close then wait until the thread has done the
// work, callbacks included.  A stop halts the device itself and waits for nothing, and a
// start on a started device returns at once, as on Windows; a start waits for a callback
// under way within a bound only, so both may be called while the application's callback
// waits for its caller.  Counting and opening ask the sound server first, unless
// SONVEL_BACKEND says otherwise, and go to ALSA when it does not answer: there they are jobs
// for the service thread, waited for up to their bounds.
//
// Should a call on the callback thread still block inside ALSA for longer than
// `alsa_stuck_bound_ms`, a waiting call gives the device up: it finishes the command on its
// own thread, and the stuck thread, should it ever return, touches nothing of the record,
// hands its PCM to the service and ends; such a device leaks its record.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "layer.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonvel_platform {

namespace {

// Guarded by `layer_lock`.  Never destroyed: a callback thread may outlive the process's
// static destructors, and the records a child inherited stay reachable to the end.
std::unordered_map<HWAVEIN, Device *> &registry = *new std::unordered_map<HWAVEIN, Device *>;
uintptr_t next_handle = 0x5000; // handles are never reused, so a stale one stays unknown

// Caller holds `layer_lock`.  Null if the handle is unknown or closed.
Device *find(HWAVEIN hwi) {
  auto it = registry.find(hwi);
  return it == registry.end() ? nullptr : it->second;
}

// Counts a call inside a device for as long as it may let go of `layer_lock` (waiting for
// the callback thread, or delivering), so that a waveInClose on another thread frees the
// record only after it has left.  Made and destroyed while the caller holds `layer_lock`.
class Inside {
public:
  explicit Inside(Device *d) : d_(d) { ++d_->callers; }
  ~Inside() {
    if (--d_->callers == 0) d_->changed.notify_all();
  }
  Inside(const Inside &) = delete;
  Inside &operator=(const Inside &) = delete;

private:
  Device *d_;
};

// Gives the device up.  Caller holds `layer_lock`.
void abandon(Device *d) {
  d->abandoned = true;
  d->running = false;
  d->thread.detach();
  pin_library(); // the stuck thread returns into the library's code some day
}

// Posts a command and waits until the callback thread has done it, callbacks included.
// Waits as long as the application's callback takes, but gives the device up when the
// thread sits inside its source's call for longer than `alsa_stuck_bound_ms`.  Returns with `hold`
// locked; answers false when the device is (or now was) given up, and the caller then does
// the work itself.  Called only from the application's thread.
//
// A start or a stop not yet taken is replaced by the next start or stop: the thread does
// what was asked last.  A start waits for a thread inside the application's callback only
// up to `start_callback_wait_ms`, and `until_done` false does not wait for the command at
// all: the callback may be waiting for a lock the caller holds.
bool run_command(Device *d, Command command, std::unique_lock<std::mutex> &hold,
                 bool until_done = true) {
  // Stuck in the source, and given up on by this call, unless the thread returned meanwhile.
  auto stuck = [d] { return d->source->stuck && d->source->stuck(d->state); };
  auto replaceable = [](Command c) {
    return c == Command::none || c == Command::start || c == Command::stop;
  };
  const bool either = command == Command::start || command == Command::stop;
  while (!d->abandoned && d->command != Command::none && !(either && replaceable(d->command))) {
    if (stuck()) {
      abandon(d);
      break;
    }
    d->changed.wait_for(hold, std::chrono::milliseconds(command_recheck_ms));
  }
  if (d->abandoned) return false;
  d->command = command;
  const uint64_t seq = ++d->command_seq;
  wake(d->wake_fd);
  while (until_done && d->done_seq < seq) {
    if (d->abandoned) return false;
    if (command == Command::start && d->delivering_since > 0 &&
        now_ms() - d->delivering_since >= start_callback_wait_ms)
      return true; // the thread starts the device once the callback returns
    if (stuck()) {
      abandon(d);
      return false;
    }
    d->changed.wait_for(hold, std::chrono::milliseconds(command_recheck_ms));
  }
  return true;
}

// Hands buffers back from the application's thread, for a device given up.  Enters with
// `hold` locked, returns with it locked.
void deliver_here(Device *d, std::vector<WAVEHDR *> back, UINT last,
                  std::unique_lock<std::mutex> &hold) {
  hold.unlock();
  for (WAVEHDR *h : back)
    deliver(d, WIM_DATA, h);
  if (last) deliver(d, last, nullptr);
  hold.lock();
}

// Validates a handle for a call.  Caller holds `layer_lock`.
MMRESULT check_handle(HWAVEIN hwi, Device **out) {
  Device *d = find(hwi);
  if (!d) return MMSYSERR_INVALHANDLE;
  // (In a child nothing else runs inside the device, so nothing could deadlock there.)
  if (!d->inherited && on_callback_thread(d)) return MMSYSERR_HANDLEBUSY;
  *out = d;
  return MMSYSERR_NOERROR;
}

MMRESULT check_header(LPWAVEHDR pwh, UINT cbwh) {
  return pwh && cbwh == sizeof(WAVEHDR) ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
}

MMRESULT check_format(LPCWAVEFORMATEX f) {
  if (f->wFormatTag != WAVE_FORMAT_PCM) return WAVERR_BADFORMAT;
  if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return WAVERR_BADFORMAT;
  if (f->nChannels < 1 || f->nChannels > max_channels) return WAVERR_BADFORMAT;
  if (f->nBlockAlign == 0 || f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8)
    return WAVERR_BADFORMAT;
  if (f->nSamplesPerSec == 0) return WAVERR_BADFORMAT;
  return MMSYSERR_NOERROR;
}

// Hands every buffer of an inherited device back, empty and without a message: the child
// recorded nothing into them, and its callback may need locks the parent's threads held.
// Caller holds `layer_lock`.
void forget_buffers(Device *d) {
  for (WAVEHDR *h : d->queue)
    mark_done(h, 0);
  d->queue.clear();
  d->stopped.clear();
  if (const TestSeam *seam = test_seam.load())
    if (WAVEHDR *kept = seam->take_kept(d)) mark_done(kept, 0);
  d->front_bytes = 0;
}

// Forgets an inherited device.  Its record, PCM and thread handle are the parent's copies:
// closing the PCM would talk to the server over the parent's connection, and a condition
// variable or thread handle copied mid-use may not be destroyed.  So the record stays
// behind, reachable, for the rest of the child's life.  Caller holds `layer_lock`.
void forget_inherited(Device *d) {
  static std::vector<Device *> &left = *new std::vector<Device *>;
  registry.erase(d->handle);
  left.push_back(d);
}

// Leaves `err` (positive) in errno, for the caller to name the cause, and returns `rc`.
MMRESULT failed(MMRESULT rc, int err) {
  errno = err;
  return rc;
}

} // namespace

void registry_after_fork_in_child() {
  for (auto &entry : registry) {
    Device *d = entry.second;
    d->inherited = true;
    d->callers = 0;
    // Ours alone: nothing in the child wakes the parent's callback thread.
    if (d->wake_fd >= 0) close(d->wake_fd);
    d->wake_fd = -1;
  }
}

} // namespace sonvel_platform

using namespace sonvel_platform;

extern "C" {

UINT WINAPI sonvelWaveInKeepsMs(void) { return ring_ms; }

UINT WINAPI waveInGetNumDevs(void) {
  Backend backend;
  if (!chosen_backend(&backend)) return 0;
  const int rc = probe_chosen(backend, chosen_input(), probe_bound_ms);
  if (rc == 0) return 1;
  errno = -rc;
  return 0;
}

MMRESULT WINAPI waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx,
                           DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
  if (!phwi || !pwfx) return MMSYSERR_INVALPARAM;
  if (fdwOpen != CALLBACK_FUNCTION) return MMSYSERR_INVALFLAG;
  if (!dwCallback) return MMSYSERR_INVALPARAM;
  if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
  if (MMRESULT rc = check_format(pwfx)) return rc;
  Backend backend;
  if (!chosen_backend(&backend)) return failed(MMSYSERR_ERROR, EINVAL);

  const std::string input = chosen_input();
  const SourceOps *source;
  void *state;
  if (int rc = open_chosen(backend, input, *pwfx, open_bound_ms, &source, &state); rc < 0)
    return failed(mmresult_from_alsa(rc), -rc);
  // Freed unless a device's thread took it.
  struct Opened {
    const SourceOps *source;
    void *state;
    ~Opened() {
      if (state) source->discard(state);
    }
  } opened{source, state};
  Device *d;
  try {
    d = new Device;
  } catch (const std::bad_alloc &) {
    return failed(MMSYSERR_NOMEM, ENOMEM);
  }
  d->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d->wake_fd < 0) {
    const int err = errno;
    delete d;
    return failed(MMSYSERR_NOMEM, err);
  }
  d->proc = reinterpret_cast<WAVEINPROC>(dwCallback);
  d->instance = dwInstance;
  d->frame_bytes = pwfx->nBlockAlign;
  d->format = *pwfx;
  d->input = input;

  std::unique_lock<std::mutex> hold(layer_lock);
  d->handle = reinterpret_cast<HWAVEIN>(next_handle++);
  d->source = source;
  d->state = state; // the thread's from its start
  try {
    d->thread = std::thread(device_thread, d);
  } catch (const std::system_error &e) {
    hold.unlock();
    const int err = e.code().value() ? e.code().value() : EAGAIN;
    close(d->wake_fd);
    delete d;
    return failed(MMSYSERR_NOMEM, err);
  }
  opened.state = nullptr;
  d->thread_id = d->thread.get_id();
  registry[d->handle] = d;
  // The handle is known now: a close may come before WIM_OPEN did.
  Inside inside(d);
  d->changed.wait(hold, [d] { return d->opened; });
  *phwi = d->handle;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::lock_guard<std::mutex> hold(layer_lock);
  Device *d;
  if (MMRESULT rc = check_handle(hwi, &d)) return rc;
  if (MMRESULT rc = check_header(pwh, cbwh)) return rc;
  if (!pwh->lpData || pwh->dwBufferLength < d->frame_bytes)
    return MMSYSERR_INVALPARAM; // could never hold a frame
  pwh->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::lock_guard<std::mutex> hold(layer_lock);
  Device *d;
  if (MMRESULT rc = check_handle(hwi, &d)) return rc;
  if (MMRESULT rc = check_header(pwh, cbwh)) return rc;
  if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  pwh->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::lock_guard<std::mutex> hold(layer_lock);
  Device *d;
  if (MMRESULT rc = check_handle(hwi, &d)) return rc;
  if (MMRESULT rc = check_header(pwh, cbwh)) return rc;
  if (!(pwh->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (pwh->dwFlags & WHDR_INQUEUE) return MMSYSERR_INVALPARAM;
  if (d->inherited) return MMSYSERR_NODRIVER; // nothing records in a child
  if (!pwh->lpData || pwh->dwBufferLength < d->frame_bytes) return MMSYSERR_INVALPARAM;
  pwh->dwBytesRecorded = 0;
  pwh->dwFlags = (pwh->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  d->queue.push_back(pwh);
  // A thread waiting for a buffer starts reading.  Woken under the lock: once it is let go,
  // a close on another thread may free the record and its descriptor.
  if (d->queue.size() == 1) wake(d->wake_fd);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInStart(HWAVEIN hwi) {
  std::unique_lock<std::mutex> hold(layer_lock);
  Device *d;
  if (MMRESULT rc = check_handle(hwi, &d)) return rc;
  if (d->inherited) return MMSYSERR_NODRIVER;
  if (d->abandoned) return MMSYSERR_NODRIVER;
  // Started already, or asked to be: as on Windows, nothing to do, and nothing waited for.
  if (d->running || d->command == Command::start) return MMSYSERR_NOERROR;
  Inside inside(d);
  if (!run_command(d, Command::start, hold))
    return MMSYSERR_NODRIVER; // given up: nothing will record on this device again
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInStop(HWAVEIN hwi) {
  std::unique_lock<std::mutex> hold(layer_lock);
  Device *d;
  if (MMRESULT rc = check_handle(hwi, &d)) return rc;
  if (d->inherited) return MMSYSERR_NOERROR; // nothing records in a child
  Inside inside(d);
  if (d->abandoned) {
    deliver_here(d, take_returned(d, false), 0, hold);
    return MMSYSERR_NOERROR;
  }
  // Halted already, and no start on its way: nothing to do.
  if (!d->running && d->command != Command::start) return MMSYSERR_NOERROR;
  // Halted here, so that no buffer is filled from now on, whatever the callback thread is
  // doing; it hands the partial front buffer back, and halts the stream, without this call
  // waiting for it.
  d->running = false;
  std::vector<WAVEHDR *> back = take_returned(d, false);
  d->stopped.swap(back);
  if (!run_command(d, Command::stop, hold, false))
    deliver_here(d, take_returned(d, false), 0, hold);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInReset(HWAVEIN hwi) {
  std::unique_lock<std::mutex> hold(layer_lock);
  Device *d;
  if (MMRESULT rc = check_handle(hwi, &d)) return rc;
  if (d->inherited) {
    forget_buffers(d);
    return MMSYSERR_NOERROR;
  }
  Inside inside(d);
  if (!run_command(d, Command::reset, hold)) {
    deliver_here(d, take_returned(d, true), 0, hold);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInClose(HWAVEIN hwi) {
  std::unique_lock<std::mutex> hold(layer_lock);
  Device *d;
  if (MMRESULT rc = check_handle(hwi, &d)) return rc;
  if (!d->queue.empty()) return WAVERR_STILLPLAYING;
  if (d->inherited) {
    forget_inherited(d);
    return MMSYSERR_NOERROR;
  }
  registry.erase(hwi); // from here on the handle is unknown to every other call
  // Calls that found the device before may still be inside it, waiting for the thread.
  d->changed.wait(hold, [d] { return d->callers == 0; });
  if (!run_command(d, Command::close, hold)) {
    // Given up: the stuck thread still refers to the record, so it is left behind.
    std::vector<WAVEHDR *> back;
    back.swap(d->stopped);
    if (const TestSeam *seam = test_seam.load())
      if (WAVEHDR *kept = seam->take_kept(d)) back.push_back(kept);
    deliver_here(d, back, WIM_CLOSE, hold);
    return MMSYSERR_NOERROR;
  }
  hold.unlock();
  d->thread.join();
  close(d->wake_fd);
  delete d;
  return MMSYSERR_NOERROR;
}

} // extern "C"
