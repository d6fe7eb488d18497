// The recording double of the wave-input calls and the process heap (see wavein_double.h),
// and the fault switches for the queue's SDL objects, which stand in front of SDL's own
// functions and pass every call through unless told to fail it.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "wavein_double.h"

#include "SDL.h"
#include "sonvel_driver.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <thread>

namespace wavein_double {
namespace {

// Only the address of this object matters: it serves as the one device handle, and every handle
// check compares against it.
struct DeviceObject {
  int unused;
} device_object;
// Its address is what GetProcessHeap returns, and HeapAlloc and HeapFree refuse any other heap.
struct HeapObject {
  int unused;
} heap_object;

std::mutex state_lock; // guards everything below
// Shared by several waiters with different predicates (held adds, queue length, late thread), so
// changes are announced with notify_all rather than notify_one.
std::condition_variable state_changed;
std::vector<Call> log;
UINT num_devs = 1;
UINT keeps_ms = 0; // what sonvelWaveInKeepsMs answers
MMRESULT open_result = MMSYSERR_NOERROR;
MMRESULT start_result = MMSYSERR_NOERROR;
MMRESULT stop_result = MMSYSERR_NOERROR;
// Counts down on each HeapAlloc made on the right heap; the call that brings it to 0 fails. At 0
// no failure is armed.
int heap_fail_nth = 0;
SdlFault sdl_fault = SdlFault::None;
bool adds_held = false;
std::size_t add_room = 0; // the most buffers the device holds; 0: no limit
std::size_t adds_waiting = 0;
// Armed for one use: the next successful waveInReset takes it and clears it, as does a waveInStop
// that fills the front buffer.
DWORD reset_bytes = 0;
bool stop_hands_back = false;
ResetFront reset_front = ResetFront::Returned;
std::chrono::milliseconds late_delay{20};
WAVEHDR *held_front = nullptr; // the front buffer a reset left to the late thread, or kept
bool closing = false;          // waveInClose (or reset()) wants the late thread done
std::thread late_thread;
std::size_t dropped_bytes = 0;
// Runs on across buffers and wraps from 255 to 0, so a reader can check that consecutive bytes
// differ by one over buffer borders.
unsigned char ramp_next = 0;
bool open = false;
OpenArgs open_args;
// The front is the buffer being filled. A header leaves the queue before its callback runs, and
// one moved to held_front no longer counts as queued.
std::deque<WAVEHDR *> device_queue;
// Live heap blocks with the size asked for. Header pointers are looked up here before they are
// dereferenced, so a header must be the start of a block from HeapAlloc, not an address inside one
// or on the stack.
std::map<const void *, std::size_t> blocks;
std::size_t sdl_objects = 0;

// Per thread, so a call made by another thread while a callback is running is not logged as coming
// from it.
thread_local bool in_callback = false;

HWAVEIN the_handle() { return reinterpret_cast<HWAVEIN>(&device_object); }

// Caller holds `state_lock`.
Call &record(Fn fn, HWAVEIN device = nullptr, void *pointer = nullptr, std::size_t size = 0) {
  Call call;
  call.fn = fn;
  call.device = device;
  call.pointer = pointer;
  call.size = size;
  call.from_callback = in_callback;
  call.thread = std::this_thread::get_id();
  log.push_back(call);
  return log.back();
}

// Checks a header call's arguments the way the device does, dereferencing the header only
// when it is a live block.  Caller holds `state_lock`.
MMRESULT check_header(Call &call, HWAVEIN device, WAVEHDR *header, UINT size) {
  // The order of the checks matters: handle first, then pointer and size, then the live-block
  // lookup, and only after that are the header's fields read.
  if (!open || device != the_handle()) return call.result = MMSYSERR_INVALHANDLE;
  if (!header || size != sizeof(WAVEHDR)) return call.result = MMSYSERR_INVALPARAM;
  if (!blocks.count(header)) {
    call.released_header = true;
    return call.result = MMSYSERR_INVALPARAM;
  }
  // These are the values as the caller passed them in, logged before the call itself changes any
  // flag.
  call.flags = header->dwFlags;
  call.bytes_recorded = header->dwBytesRecorded;
  return MMSYSERR_NOERROR;
}

// Marks a buffer handed back.  Caller holds `state_lock`.
void mark_done(WAVEHDR *header) { header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE; }

// Fills a returned buffer and marks it done.  Caller holds `state_lock`.
void fill(WAVEHDR *header, DWORD bytes, const void *data) {
  bytes = std::min(bytes, header->dwBufferLength);
  if (data) {
    std::memcpy(header->lpData, data, bytes);
  } else {
    for (DWORD i = 0; i < bytes; ++i)
      header->lpData[i] = static_cast<char>(i + 1);
  }
  header->dwBytesRecorded = bytes;
  mark_done(header);
}

// Appends up to `bytes` of the ramp to a buffer; returns how many fitted.
// Caller holds `state_lock`.
DWORD append_ramp(WAVEHDR *header, DWORD bytes) {
  const DWORD n = std::min(bytes, header->dwBufferLength - header->dwBytesRecorded);
  for (DWORD i = 0; i < n; ++i)
    header->lpData[header->dwBytesRecorded + i] = static_cast<char>(ramp_next++);
  header->dwBytesRecorded += n;
  return n;
}

// Calls the device's callback on this thread, without `state_lock`.
void deliver(UINT message, DWORD_PTR param1) {
  OpenArgs args;
  {
    std::lock_guard<std::mutex> hold(state_lock);
    record(Fn::Callback, the_handle(), reinterpret_cast<void *>(param1)).message = message;
    args = open_args;
  }
  // Set after the callback has been logged, so the flag marks the calls made from within the
  // callback and not the delivery itself.
  in_callback = true;
  reinterpret_cast<WAVEINPROC>(args.callback)(the_handle(), message, args.instance, param1, 0);
  in_callback = false;
}

// The device's own thread for a reset's late buffer: fills it and hands it back after the
// late delay, or at once when waveInClose asks.  A header released meanwhile is logged and
// not touched.
void hand_back_late() {
  WAVEHDR *header;
  {
    std::unique_lock<std::mutex> hold(state_lock);
    // A timeout and a wake-up by closing lead to the same path below. Closing only shortens the
    // delay; it does not cancel the delivery.
    state_changed.wait_for(hold, late_delay, [] { return closing; });
    // Read after the wait, not before it: reset() cancels the delivery by clearing held_front in
    // the meantime.
    header = held_front;
    held_front = nullptr;
    if (!header) return;
    if (!blocks.count(header)) {
      Call &call = record(Fn::Callback, the_handle(), header);
      call.message = WIM_DATA;
      call.released_header = true;
      return;
    }
    // Asking for the full length tops the buffer up, since append_ramp limits it to the space that
    // is left.
    append_ramp(header, header->dwBufferLength);
    mark_done(header);
    state_changed.notify_all();
  }
  deliver(WIM_DATA, reinterpret_cast<DWORD_PTR>(header));
}

// Ends the late thread, if any, without `state_lock`.
void join_late_thread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(state_lock);
    closing = true;
    state_changed.notify_all();
    thread = std::move(late_thread);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> hold(state_lock);
  closing = false;
}

} // namespace

const char *name(Fn fn) {
  switch (fn) {
  case Fn::GetNumDevs:
    return "waveInGetNumDevs";
  case Fn::Open:
    return "waveInOpen";
  case Fn::PrepareHeader:
    return "waveInPrepareHeader";
  case Fn::UnprepareHeader:
    return "waveInUnprepareHeader";
  case Fn::AddBuffer:
    return "waveInAddBuffer";
  case Fn::Start:
    return "waveInStart";
  case Fn::Stop:
    return "waveInStop";
  case Fn::Reset:
    return "waveInReset";
  case Fn::Close:
    return "waveInClose";
  case Fn::HeapAlloc:
    return "HeapAlloc";
  case Fn::HeapFree:
    return "HeapFree";
  case Fn::CreateMutex:
    return "SDL_CreateMutex";
  case Fn::CreateSemaphore:
    return "SDL_CreateSemaphore";
  case Fn::CreateThread:
    return "SDL_CreateThread";
  case Fn::DestroyMutex:
    return "SDL_DestroyMutex";
  case Fn::DestroySemaphore:
    return "SDL_DestroySemaphore";
  case Fn::Callback:
    return "callback";
  }
  // Reached only by a value outside the enumerators. Having no default case lets a compiler with
  // switch warnings point out an enumerator added without a name.
  return "?";
}

// Restores the defaults between tests. The counts of live blocks and SDL objects are left as they
// are, since what they count still exists after a reset.
void reset() {
  {
    std::lock_guard<std::mutex> hold(state_lock);
    // Must come before the join: the late thread then finds nothing to hand back and ends without
    // calling a callback that belongs to the previous test.
    held_front = nullptr;
  }
  join_late_thread();
  std::lock_guard<std::mutex> hold(state_lock);
  log.clear();
  num_devs = 1;
  keeps_ms = 0;
  open_result = MMSYSERR_NOERROR;
  start_result = MMSYSERR_NOERROR;
  stop_result = MMSYSERR_NOERROR;
  heap_fail_nth = 0;
  sdl_fault = SdlFault::None;
  adds_held = false;
  add_room = 0;
  reset_bytes = 0;
  stop_hands_back = false;
  reset_front = ResetFront::Returned;
  late_delay = std::chrono::milliseconds(20);
  dropped_bytes = 0;
  ramp_next = 0;
  open = false;
  open_args = OpenArgs{};
  device_queue.clear();
  state_changed.notify_all();
}

void set_keeps_ms(UINT ms) {
  std::lock_guard<std::mutex> hold(state_lock);
  keeps_ms = ms;
}

void set_num_devs(UINT count) {
  std::lock_guard<std::mutex> hold(state_lock);
  num_devs = count;
}

void set_open_result(MMRESULT result) {
  std::lock_guard<std::mutex> hold(state_lock);
  open_result = result;
}

void set_start_result(MMRESULT result) {
  std::lock_guard<std::mutex> hold(state_lock);
  start_result = result;
}

void set_stop_result(MMRESULT result) {
  std::lock_guard<std::mutex> hold(state_lock);
  stop_result = result;
}

// With nth = 3, two allocations succeed, the third returns null, and later ones succeed again.
void fail_heap_alloc(int nth) {
  std::lock_guard<std::mutex> hold(state_lock);
  heap_fail_nth = nth;
}

// Unlike the heap fault, this one stays armed for every matching call until it is changed or
// reset() clears it.
void fail_sdl(SdlFault fault) {
  std::lock_guard<std::mutex> hold(state_lock);
  sdl_fault = fault;
}

void set_add_room(std::size_t buffers) {
  std::lock_guard<std::mutex> hold(state_lock);
  add_room = buffers;
}

// Letting go wakes every waveInAddBuffer blocked in its wait; each then goes on to its own checks.
void hold_adds(bool held) {
  std::lock_guard<std::mutex> hold(state_lock);
  adds_held = held;
  state_changed.notify_all();
}

void set_reset_bytes(DWORD bytes) {
  std::lock_guard<std::mutex> hold(state_lock);
  reset_bytes = bytes;
}

void set_stop_hands_back(bool on) {
  std::lock_guard<std::mutex> hold(state_lock);
  stop_hands_back = on;
}

void set_reset_front(ResetFront mode) {
  std::lock_guard<std::mutex> hold(state_lock);
  reset_front = mode;
}

void set_late_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> hold(state_lock);
  late_delay = delay;
}

// Hands back the buffer that a reset kept. Returns false if none is held or the mode is no longer
// Kept. If the header has been freed meanwhile, that is logged without a callback and the result
// is still true.
bool release_kept() {
  WAVEHDR *header;
  {
    std::lock_guard<std::mutex> hold(state_lock);
    if (!held_front || reset_front != ResetFront::Kept) return false;
    header = held_front;
    held_front = nullptr;
    if (!blocks.count(header)) {
      Call &call = record(Fn::Callback, the_handle(), header);
      call.message = WIM_DATA;
      call.released_header = true;
      return true;
    }
    mark_done(header);
  }
  deliver(WIM_DATA, reinterpret_cast<DWORD_PTR>(header));
  return true;
}

// Plays the part of incoming sound: fills queued buffers in order and returns the bytes that found
// no room. With two empty 4-byte buffers, feed(6) completes the first and leaves 2 bytes in the
// second, returning 0. A further feed(5) completes the second with 2 bytes and drops 3.
std::size_t feed(DWORD bytes) {
  std::vector<WAVEHDR *> full;
  DWORD left = bytes;
  {
    std::lock_guard<std::mutex> hold(state_lock);
    for (WAVEHDR *header : device_queue) {
      // A zero-length buffer would pass the fullness test below with nothing written to it, so the
      // loop stops at it.
      if (left == 0 || header->dwBufferLength == 0) break;
      left -= append_ramp(header, left);
      // A buffer that is not yet full stays at the front of the queue, where the next feed()
      // continues it.
      if (header->dwBytesRecorded < header->dwBufferLength) break;
      full.push_back(header);
    }
    // The full buffers are always the first ones in the queue, so erasing that many from the front
    // removes exactly those.
    device_queue.erase(device_queue.begin(),
                       device_queue.begin() + static_cast<std::ptrdiff_t>(full.size()));
    for (WAVEHDR *header : full)
      mark_done(header);
    // Dropped bytes do not advance the ramp; the next buffer carries on from the last byte
    // actually stored.
    dropped_bytes += left;
  }
  // Delivered only once the lock is free, and oldest first. By now all of them are marked done and
  // off the queue, so a callback can queue its buffer again at once.
  for (WAVEHDR *header : full)
    deliver(WIM_DATA, reinterpret_cast<DWORD_PTR>(header));
  return left;
}

std::size_t dropped() {
  std::lock_guard<std::mutex> hold(state_lock);
  return dropped_bytes;
}

// Finishes the front buffer whether or not it is full, which is how a test produces a short or
// empty buffer. A null data pointer selects the counting pattern of fill(). Returns false, with no
// callback, when nothing is queued.
bool complete(DWORD bytes, const void *data) {
  WAVEHDR *header;
  {
    std::lock_guard<std::mutex> hold(state_lock);
    if (device_queue.empty()) return false;
    header = device_queue.front();
    device_queue.pop_front();
    fill(header, bytes, data);
  }
  deliver(WIM_DATA, reinterpret_cast<DWORD_PTR>(header));
  return true;
}

// Returns false if the bound passes first. The count is of buffers queued at that moment, not of
// all those ever added.
bool wait_queued(std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> hold(state_lock);
  return state_changed.wait_for(hold, bound, [&] { return device_queue.size() >= count; });
}

// Useful only while hold_adds(true) is in force: otherwise waveInAddBuffer raises and lowers the
// count under a single hold of the lock, and no waiter can see it.
bool wait_adds_waiting(std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> hold(state_lock);
  return state_changed.wait_for(hold, bound, [&] { return adds_waiting >= count; });
}

std::vector<Call> calls() {
  std::lock_guard<std::mutex> hold(state_lock);
  return log;
}

// Keeps the order of the log, so the sequence of the chosen calls can be compared directly. The
// result is a copy that later calls do not change.
std::vector<Call> calls(std::initializer_list<Fn> kinds) {
  std::lock_guard<std::mutex> hold(state_lock);
  std::vector<Call> picked;
  for (const Call &call : log)
    if (std::find(kinds.begin(), kinds.end(), call.fn) != kinds.end()) picked.push_back(call);
  return picked;
}

OpenArgs last_open() {
  std::lock_guard<std::mutex> hold(state_lock);
  return open_args;
}

bool device_open() {
  std::lock_guard<std::mutex> hold(state_lock);
  return open;
}

std::size_t queued() {
  std::lock_guard<std::mutex> hold(state_lock);
  return device_queue.size();
}

std::size_t live_blocks() {
  std::lock_guard<std::mutex> hold(state_lock);
  return blocks.size();
}

bool is_live(const void *block) {
  std::lock_guard<std::mutex> hold(state_lock);
  return blocks.count(block) != 0;
}

std::size_t live_sdl_objects() {
  std::lock_guard<std::mutex> hold(state_lock);
  return sdl_objects;
}

HWAVEIN handle() { return the_handle(); }

} // namespace wavein_double

using namespace wavein_double;

namespace {

// SDL's own function of that name, behind this file's stand-in.
template <typename F> F real_sdl(const char *symbol) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

// How many of the stand-ins below this thread is inside.  Some SDL builds make SDL objects of
// their own through the same entry points (SDL_CreateThread making and destroying a
// semaphore, and a mutex it keeps for good); only the outermost call is the driver's, so only
// it is logged, counted and failed on demand.
thread_local int sdl_depth = 0;

class SdlCall {
public:
  SdlCall() { ++sdl_depth; }
  ~SdlCall() { --sdl_depth; }
  SdlCall(const SdlCall &) = delete;
  SdlCall &operator=(const SdlCall &) = delete;
  // The constructor has already counted the current call, so a depth of 1 is the outermost one.
  bool nested() const { return sdl_depth > 1; }
};

} // namespace

extern "C" {

UINT WINAPI sonvelWaveInKeepsMs(void) {
  std::lock_guard<std::mutex> hold(state_lock);
  return keeps_ms;
}

UINT WINAPI waveInGetNumDevs(void) {
  std::lock_guard<std::mutex> hold(state_lock);
  record(Fn::GetNumDevs).size = num_devs;
  return num_devs;
}

// Everything but the null and already-open checks is scripted by set_open_result. The arguments
// are logged and stored before any check, so last_open() also shows those of a failed open.
MMRESULT WINAPI waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx,
                           DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
  {
    std::lock_guard<std::mutex> hold(state_lock);
    Call &call = record(Fn::Open, nullptr, reinterpret_cast<void *>(dwInstance));
    call.flags = fdwOpen;
    open_args.device_id = uDeviceID;
    if (pwfx) open_args.format = *pwfx;
    open_args.callback = dwCallback;
    open_args.instance = dwInstance;
    open_args.flags = fdwOpen;
    if (open_result != MMSYSERR_NOERROR) return call.result = open_result;
    if (!phwi || !pwfx || !dwCallback) return call.result = MMSYSERR_INVALPARAM;
    if (open) return call.result = MMSYSERR_ALLOCATED;
    // Set before WIM_OPEN is delivered, so a callback that uses the device finds it open and the
    // handle already stored.
    open = true;
    *phwi = the_handle();
  }
  deliver(WIM_OPEN, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::lock_guard<std::mutex> hold(state_lock);
  Call &call = record(Fn::PrepareHeader, hwi, pwh, cbwh);
  if (check_header(call, hwi, pwh, cbwh) != MMSYSERR_NOERROR) return call.result;
  pwh->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::lock_guard<std::mutex> hold(state_lock);
  Call &call = record(Fn::UnprepareHeader, hwi, pwh, cbwh);
  if (check_header(call, hwi, pwh, cbwh) != MMSYSERR_NOERROR) return call.result;
  // Covers the buffer a reset held back as well as those in the queue: it keeps WHDR_INQUEUE until
  // it is handed back.
  if (pwh->dwFlags & WHDR_INQUEUE) return call.result = WAVERR_STILLPLAYING;
  pwh->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::unique_lock<std::mutex> hold(state_lock);
  // Counted and announced before the wait, so wait_adds_waiting() can tell that a thread has
  // arrived here. The wait releases the lock, which lets the test and other calls go on.
  ++adds_waiting;
  state_changed.notify_all();
  state_changed.wait(hold, [] { return !adds_held; });
  --adds_waiting;
  // Logged after the wait, so a held call appears in the log where it took effect and not where it
  // was entered. The header is also checked only now, which catches one freed during the hold.
  Call &call = record(Fn::AddBuffer, hwi, pwh, cbwh);
  if (check_header(call, hwi, pwh, cbwh) != MMSYSERR_NOERROR) return call.result;
  if (!(pwh->dwFlags & WHDR_PREPARED)) return call.result = WAVERR_UNPREPARED;
  if (pwh->dwFlags & WHDR_INQUEUE) return call.result = MMSYSERR_INVALPARAM;
  // With room for 2, the third buffer is refused with MMSYSERR_NOMEM until one of the two leaves
  // the queue.
  if (add_room && device_queue.size() >= add_room) return call.result = MMSYSERR_NOMEM;
  pwh->dwFlags |= WHDR_INQUEUE;
  device_queue.push_back(pwh);
  state_changed.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInStart(HWAVEIN hwi) {
  std::lock_guard<std::mutex> hold(state_lock);
  Call &call = record(Fn::Start, hwi);
  // Records the driver's status as it stood at the moment of the call, so a test can check which
  // came first, the status change or the device call.
  call.capture_status = capture_status;
  if (!open || hwi != the_handle()) return call.result = MMSYSERR_INVALHANDLE;
  return call.result = start_result;
}

// Hands back at most the front buffer, and only when set_stop_hands_back is on and that buffer
// holds data. The others stay queued, and so does an empty front buffer.
MMRESULT WINAPI waveInStop(HWAVEIN hwi) {
  WAVEHDR *returned = nullptr;
  {
    std::lock_guard<std::mutex> hold(state_lock);
    Call &call = record(Fn::Stop, hwi);
    call.capture_status = capture_status;
    if (!open || hwi != the_handle()) return call.result = MMSYSERR_INVALHANDLE;
    if (stop_result != MMSYSERR_NOERROR) return call.result = stop_result;
    if (stop_hands_back && !device_queue.empty()) {
      WAVEHDR *front = device_queue.front();
      if (reset_bytes) {
        fill(front, reset_bytes, nullptr);
        reset_bytes = 0;
      }
      if (front->dwBytesRecorded) {
        mark_done(front);
        device_queue.pop_front();
        returned = front;
      }
    }
  }
  if (returned) deliver(WIM_DATA, reinterpret_cast<DWORD_PTR>(returned));
  return MMSYSERR_NOERROR;
}

// Returns every queued buffer through the callback, in queue order, except a front one that the
// mode holds back as late or kept.
MMRESULT WINAPI waveInReset(HWAVEIN hwi) {
  std::vector<WAVEHDR *> returned;
  {
    std::lock_guard<std::mutex> hold(state_lock);
    Call &call = record(Fn::Reset, hwi);
    if (!open || hwi != the_handle()) return call.result = MMSYSERR_INVALHANDLE;
    if (reset_front != ResetFront::Returned && !device_queue.empty() && !held_front) {
      held_front = device_queue.front();
      device_queue.pop_front();
      // Only Late starts a thread; in Kept mode the buffer waits for release_kept(). The joinable
      // test is needed because assigning to a std::thread that is still joinable ends the program.
      if (reset_front == ResetFront::Late && !late_thread.joinable())
        late_thread = std::thread(hand_back_late);
    }
    // The armed bytes go to the first buffer returned here; the rest keep the count they had. With
    // 100 armed and three buffers of 400, the first comes back with 100. If the front was held
    // back, the next in the queue gets them.
    DWORD bytes = reset_bytes;
    reset_bytes = 0;
    for (WAVEHDR *header : device_queue) {
      if (bytes) fill(header, bytes, nullptr);
      mark_done(header);
      bytes = 0;
      returned.push_back(header);
    }
    device_queue.clear();
  }
  for (WAVEHDR *header : returned)
    deliver(WIM_DATA, reinterpret_cast<DWORD_PTR>(header));
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInClose(HWAVEIN hwi) {
  std::size_t at;
  {
    std::lock_guard<std::mutex> hold(state_lock);
    Call &call = record(Fn::Close, hwi);
    // The position is kept instead of the reference, because the late thread may add to the log
    // while this call waits for it, and that can move the entries.
    at = log.size() - 1;
    if (!open || hwi != the_handle()) return call.result = MMSYSERR_INVALHANDLE;
  }
  // Like a device thread that finishes its buffer before the device closes.
  join_late_thread();
  {
    std::lock_guard<std::mutex> hold(state_lock);
    // A refused close leaves the device open, so the caller can reset it, or a test can release
    // the kept buffer, and close again.
    if (!device_queue.empty() || held_front) return log[at].result = WAVERR_STILLPLAYING;
  }
  // WIM_CLOSE goes out while the device still counts as open; the flag falls only after the
  // callback has returned.
  deliver(WIM_CLOSE, 0);
  std::lock_guard<std::mutex> hold(state_lock);
  open = false;
  return MMSYSERR_NOERROR;
}

HANDLE WINAPI GetProcessHeap(void) { return &heap_object; }

// Logs every request, and a failed one keeps a null pointer in its entry. Only blocks that were
// really handed out enter the table of live blocks.
LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  std::lock_guard<std::mutex> hold(state_lock);
  Call &call = record(Fn::HeapAlloc, nullptr, nullptr, dwBytes);
  call.flags = dwFlags;
  if (hHeap != &heap_object) return nullptr;
  if (heap_fail_nth > 0 && --heap_fail_nth == 0) return nullptr;
  // malloc(0) may return null, which would look like a failure, so at least one byte is requested.
  // The table still records the size the caller asked for.
  const std::size_t bytes = std::max<std::size_t>(dwBytes, 1);
  void *block = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes) : std::malloc(bytes);
  if (!block) return nullptr;
  blocks[block] = dwBytes;
  call.pointer = block;
  return block;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
  std::lock_guard<std::mutex> hold(state_lock);
  Call &call = record(Fn::HeapFree, nullptr, lpMem);
  call.flags = dwFlags;
  if (hHeap != &heap_object) return FALSE;
  if (!lpMem) return TRUE;
  // A block freed twice, or never allocated here, is flagged in the log and not passed to free(),
  // so the test can report it instead of crashing.
  if (!blocks.erase(lpMem)) {
    call.released_header = true;
    return FALSE;
  }
  std::free(lpMem);
  return TRUE;
}

// The queue's SDL objects: passed through to SDL unless a fault is armed for them.  Calls
// SDL makes from inside one of these are passed through untouched.

SDL_mutex *SDLCALL SDL_CreateMutex(void) {
  static const auto real = real_sdl<SDL_mutex *(*)(void)>("SDL_CreateMutex");
  const SdlCall call;
  if (call.nested()) return real();
  {
    std::lock_guard<std::mutex> hold(state_lock);
    record(Fn::CreateMutex);
    // Logged before the fault is applied, so a failed creation still shows up among the calls.
    if (sdl_fault == SdlFault::Mutex) return nullptr;
  }
  // SDL is called without the lock, and only an object it really made is counted.
  SDL_mutex *mutex = real();
  std::lock_guard<std::mutex> hold(state_lock);
  if (mutex) ++sdl_objects;
  return mutex;
}

void SDLCALL SDL_DestroyMutex(SDL_mutex *mutex) {
  static const auto real = real_sdl<void (*)(SDL_mutex *)>("SDL_DestroyMutex");
  const SdlCall call;
  if (call.nested()) return real(mutex);
  {
    std::lock_guard<std::mutex> hold(state_lock);
    record(Fn::DestroyMutex, nullptr, mutex);
    // Destroying null is logged but leaves the count alone, which matches a creation that returned
    // null and was never counted.
    if (mutex) --sdl_objects;
  }
  real(mutex);
}

SDL_sem *SDLCALL SDL_CreateSemaphore(Uint32 initial_value) {
  static const auto real = real_sdl<SDL_sem *(*)(Uint32)>("SDL_CreateSemaphore");
  const SdlCall call;
  if (call.nested()) return real(initial_value);
  {
    std::lock_guard<std::mutex> hold(state_lock);
    record(Fn::CreateSemaphore, nullptr, nullptr, initial_value);
    // The two semaphores are told apart by their initial value: the filled one starts at 0, the
    // free one above 0. The value is logged in the size field.
    if (sdl_fault == SdlFault::FilledSemaphore && initial_value == 0) return nullptr;
    if (sdl_fault == SdlFault::FreeSemaphore && initial_value != 0) return nullptr;
  }
  SDL_sem *sem = real(initial_value);
  std::lock_guard<std::mutex> hold(state_lock);
  if (sem) ++sdl_objects;
  return sem;
}

void SDLCALL SDL_DestroySemaphore(SDL_sem *sem) {
  static const auto real = real_sdl<void (*)(SDL_sem *)>("SDL_DestroySemaphore");
  const SdlCall call;
  if (call.nested()) return real(sem);
  {
    std::lock_guard<std::mutex> hold(state_lock);
    record(Fn::DestroySemaphore, nullptr, sem);
    if (sem) --sdl_objects;
  }
  real(sem);
}

SDL_Thread *SDLCALL SDL_CreateThread(int(SDLCALL *fn)(void *), void *data) {
  static const auto real =
      real_sdl<SDL_Thread *(*)(int(SDLCALL *)(void *), void *)>("SDL_CreateThread");
  const SdlCall call;
  // The mutexes and semaphores SDL makes on this thread during the real call below see a depth
  // above 1 and pass straight through. The new thread has its own depth, starting at 0.
  if (call.nested()) return real(fn, data);
  {
    std::lock_guard<std::mutex> hold(state_lock);
    record(Fn::CreateThread);
    if (sdl_fault == SdlFault::Thread) return nullptr;
  }
  // Threads are logged but not counted in sdl_objects, which covers only mutexes and semaphores.
  return real(fn, data);
}

} // extern "C"
