// The wave-input driver: records from the default wave-input device (or the one SONVEL_INPUT
// chooses) into buffers that circulate between the device, the completion callback, the
// application's callback and the buffer return queue: two where each holds 45 ms or more,
// more where they are shorter.  The application's callback gets them in the order the
// device filled them.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifdef _WIN32
#include <windows.h>

#include <mmsystem.h> // needs the types of windows.h before it
#else
#include "wavein_api.h"
#endif

#include "queue.h"
#include "wavein.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Gives a block back to the process heap.
struct HeapBlockFree {
  void operator()(void *block) const { HeapFree(GetProcessHeap(), 0, block); }
};
template <typename T> using HeapBlock = std::unique_ptr<T, HeapBlockFree>;

constexpr UINT header_size = static_cast<UINT>(sizeof(WAVEHDR));

// Names the input to record from instead of the default one.
constexpr const char *input_variable = "SONVEL_INPUT";

#ifdef _WIN32
// A device number as the user wrote it: decimal digits only.  False for anything else.
bool device_number(const char *text, UINT *number) {
  unsigned long long value = 0;
  for (const char *c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(*c - '0');
    if (value >= WAVE_MAPPER) return false;
  }
  *number = static_cast<UINT>(value);
  return true;
}
#endif

// What the platform leaves of the cause when it has no device for us: our Linux layer puts
// it in errno; Windows tells nothing beyond the result.  Read right after the call.
int platform_cause() {
#ifdef _WIN32
  return 0;
#else
  return errno;
#endif
}

// The process ran out of descriptors, memory or threads: no missing device, and the caller is
// told which.  Sets SDL's error string and answers true then; false for any other cause.
bool report_shortage(int cause) {
  switch (cause) {
  case EMFILE:
  case ENFILE:
  case ENOMEM:
  case EAGAIN:
    SDL_SetError("%s", std::strerror(cause));
    return true;
  default:
    return false;
  }
}

// How many headers open queues.  A device may fill buffers in packets of about 10 ms and
// drop whatever does not fit into the buffers queued at that moment, and a buffer is away
// from the device while the application's callback has it.  So two headers only where one
// buffer holds at least queued_ms of sound; shorter buffers get one more than it takes to
// hold queued_ms, so that with one away the others still hold it (at most what the return
// queue holds).
constexpr std::uint32_t queued_ms = 45;
constexpr std::uint32_t header_count(std::uint32_t samples, std::uint32_t freq) {
  const std::uint64_t buffer = std::uint64_t{samples} * 1000; // its length in ms, times freq
  if (buffer == 0 || buffer >= std::uint64_t{queued_ms} * freq) return 2;
  const std::uint64_t wanted = (std::uint64_t{queued_ms} * freq + buffer - 1) / buffer + 1;
  return wanted < queue_slots ? static_cast<std::uint32_t>(wanted) : queue_slots;
}
static_assert(header_count(1024, 44100) == 3 && header_count(882, 44100) == 4 &&
                  header_count(1985, 44100) == 2 && header_count(256, 44100) == 9 &&
                  header_count(1, 192000) == queue_slots,
              "two headers from 45 ms up, else one more than hold 45 ms");

// How many buffers wait in the return queue before its thread wakes and gives them all back.
// A device that keeps what it records while no buffer is queued (our Linux layer keeps half
// a second) can do with half of many headers for a while, and the queue thread need not
// wake for each one; Windows drops what finds no buffer.
std::uint32_t hand_back_batch(std::uint32_t headers) {
#ifdef _WIN32
  (void)headers;
  return 1;
#else
  constexpr UINT keeps_enough_ms = 100;
  return headers >= 6 && sonvelWaveInKeepsMs() >= keeps_enough_ms ? headers / 2 : 1;
#endif
}

// How long close waits for the buffers to come back after the reset: far longer than any
// device takes to halt, plus twice a buffer's length for an application callback that takes
// as long as its buffer lasts.
constexpr long close_wait_base_ms = 5000;
std::chrono::milliseconds close_wait_bound(std::uint32_t samples, std::uint32_t freq) {
  return std::chrono::milliseconds(close_wait_base_ms +
                                   (freq ? 2 * static_cast<long>(samples) * 1000 / freq : 0));
}

// How long close gives the queue thread to take off the ring a buffer that was pushed as a
// long callback ended: a hand-off takes microseconds.
constexpr long ring_drain_ms = 1000;

// How long a buffer with sound waits for the ones queued before it to be passed on: a
// buffer's length twice (the callback of the one before may take as long as its buffer
// lasts), plus a margin for a loaded machine.  Past it the buffer goes on out of turn.
constexpr long order_wait_base_ms = 200;
std::chrono::milliseconds order_wait_bound(std::uint32_t samples, std::uint32_t freq) {
  return std::chrono::milliseconds(order_wait_base_ms +
                                   (freq ? 2 * static_cast<long>(samples) * 1000 / freq : 0));
}

// One open of the device: what open makes and close releases, handed to the device as the
// callback's instance value, so that a buffer handed back late (after its close stopped
// waiting) touches only its own record, never the next open's.  Made by open on the process
// heap; released by close once every buffer came back, else left allocated with its buffers.
//
// The order buffers are passed on in: a device fills its buffers in the order they were
// given to it, but may hand them back on two threads at once: those it filled on its own
// thread, and at a stop or a reset the rest on the application's thread, which can overtake
// the first.  Each header carries in dwUser its place in the order it was given to the
// device; wavein_proc passes a buffer with sound on only when every one given before it has
// been handed back, so the application's callback sees the sound in order and never on two
// threads at once.  An empty buffer waits for nothing.
struct Capture {
  // The context copy of the desired request; first, so that the instance value points at it.
  SDL_AudioSpec request;
  // Written by open before the first buffer is queued, read-only from then on.
  HWAVEIN device_handle = nullptr;
  // The buffers, in the order queued; null past the headers open made.  Between
  // waveInAddBuffer and the WIM_DATA that returns a buffer only the device touches it.
  WAVEHDR *capture_buffers[queue_slots] = {};
  // Headers the device took at open: the ones close waits for.
  std::uint32_t headers_queued = 0;
  // How long close waits for them, and how long a buffer waits for its turn.
  std::chrono::milliseconds close_bound{close_wait_base_ms};
  std::chrono::milliseconds order_bound{order_wait_base_ms};

  std::mutex lock;                 // guards everything below
  std::condition_variable changed; // next_turn moved, or a buffer left wavein_proc
  // The place of the next buffer given to the device.
  std::uint32_t next_place = 0;
  // The place of the oldest buffer not yet handed back.
  std::uint32_t next_turn = 0;
  // Bit k: the buffer at place next_turn + k has been handed back already.
  std::uint64_t done_ahead = 0;
  // Buffers handed back are passed on and pushed.  Cleared by close once it stops waiting
  // for them: any WIM_DATA after that is dropped untouched.
  bool live = false;
  // WIM_DATA calls between their look at `live` and their end; close waits until none is.
  std::uint32_t in_proc = 0;
  // Buffers with sound handed back on a thread that holds the lock pair while an earlier
  // one is still to be passed on: passed on after it, by the thread that passes it on.
  WAVEHDR *parked[queue_slots] = {};
  std::uint32_t parked_count = 0;
};

// Ends a record made by open and gives its block back to the process heap.
struct CaptureFree {
  void operator()(Capture *c) const {
    c->~Capture();
    HeapFree(GetProcessHeap(), 0, c);
  }
};
using CaptureBlock = std::unique_ptr<Capture, CaptureFree>;

// The open device's record; null while no device is open.  Written only by the
// application's thread.
Capture *capture = nullptr;

// Buffers given to the device before this one and not yet handed back.  Caller holds
// `c.lock`.
bool has_earlier_pending(const Capture &c, std::uint32_t place) {
  const std::uint32_t ahead = place - c.next_turn;
  return ahead != 0 && ahead < queue_slots;
}

// Marks the buffer at `place` handed back and moves the turn past every handed-back one.
// Caller holds `c.lock`.
void mark_done(Capture &c, std::uint32_t place) {
  const std::uint32_t ahead = place - c.next_turn;
  if (ahead >= queue_slots) return; // behind the turn: it was waited for and skipped
  c.done_ahead |= std::uint64_t{1} << ahead;
  while (c.done_ahead & 1) {
    c.done_ahead >>= 1;
    ++c.next_turn;
  }
  c.changed.notify_all();
}

// Bits per sample the device records for an SDL format; 0 when it has none for it.
constexpr WORD sample_width(Uint16 format) {
  switch (format) {
  case AUDIO_U8:
  case AUDIO_S8:
    return 8;
  case AUDIO_U16LSB:
  case AUDIO_S16LSB:
    return 16;
  default:
    return 0;
  }
}

// What the device really delivers for a requested format: unsigned 8-bit or signed 16-bit
// little-endian samples; other formats are reported as requested.
constexpr Uint16 delivered_format(Uint16 format) {
  switch (format) {
  case AUDIO_U8:
  case AUDIO_S8:
    return AUDIO_U8;
  case AUDIO_U16LSB:
  case AUDIO_S16LSB:
    return AUDIO_S16LSB;
  default:
    return format;
  }
}

WAVEFORMATEX format_block(const SDL_AudioSpec &request) {
  WAVEFORMATEX format;
  std::memset(&format, 0, sizeof format);
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = request.channels;
  format.nSamplesPerSec = static_cast<DWORD>(request.freq);
  format.wBitsPerSample = sample_width(request.format);
  format.nBlockAlign = static_cast<WORD>(format.wBitsPerSample * format.nChannels / 8);
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  format.cbSize = 0;
  return format;
}

// A new zero-filled header of size bytes of zero-filled samples.  Returns null if and only if
// memory could not be allocated.
WAVEHDR *make_buffer(DWORD size) {
  HeapBlock<WAVEHDR> header(
      static_cast<WAVEHDR *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(WAVEHDR))));
  if (!header) return nullptr;
  std::memset(header.get(), 0, sizeof(WAVEHDR));
  header->dwBufferLength = size;
  header->dwFlags = 0;
  header->lpData = static_cast<LPSTR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
  if (!header->lpData) return nullptr;
  return header.release();
}

// Passes a buffer handed back on to the application's callback in its turn, and pushes it
// onto the return queue.  Enters and returns with `hold` on `c.lock`, counted in in_proc.
void pass_on(Capture &c, HWAVEIN device, WAVEHDR *header, std::unique_lock<std::mutex> &hold) {
  const auto place = static_cast<std::uint32_t>(header->dwUser);
  // Only the bytes really recorded, which after a halt or a reset can be fewer than the
  // buffer holds; an empty buffer is not passed on.
  if (header->dwBytesRecorded != 0) {
    if (!c.changed.wait_for(hold, c.order_bound, [&] { return !has_earlier_pending(c, place); })) {
      // One given before it never came back (the device refused it): go on without it.
      c.done_ahead >>= place - c.next_turn;
      c.next_turn = place;
    }
    hold.unlock();
    if (c.request.callback) {
      const CallbackScope inside;
      c.request.callback(c.request.userdata, reinterpret_cast<Uint8 *>(header->lpData),
                         static_cast<int>(header->dwBytesRecorded));
    }
    hold.lock();
  }
  header->dwBytesRecorded = 0;
  header->dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
  // Its new place and its push under one lock, so that places follow the queue's order.
  // The push does not wait: the ring has a slot for every header.
  header->dwUser = c.next_place++;
  queue_push(device, header);
  mark_done(c, place);
}

// The parked buffer given to the device first, taken off the parked ones: only when its turn
// has come, unless `any`; null when none.  Caller holds `c.lock`.
WAVEHDR *take_parked(Capture &c, bool any) {
  std::uint32_t first = c.parked_count;
  for (std::uint32_t i = 0; i < c.parked_count; ++i) {
    const auto ahead = static_cast<std::uint32_t>(c.parked[i]->dwUser) - c.next_turn;
    if (first == c.parked_count ||
        ahead < static_cast<std::uint32_t>(c.parked[first]->dwUser) - c.next_turn)
      first = i;
  }
  if (first == c.parked_count) return nullptr;
  WAVEHDR *header = c.parked[first];
  if (!any && static_cast<std::uint32_t>(header->dwUser) != c.next_turn) return nullptr;
  c.parked[first] = c.parked[--c.parked_count];
  return header;
}

// The device's completion callback.  Makes no wave-input call: emptied buffers go back to the
// device through the queue thread.  Holds no lock of the driver across the application's
// callback.  A buffer with sound waits, bounded, for the ones given to the device before it.
// Runs on the device's callback thread, or on the application's thread inside waveInOpen,
// waveInStop, waveInReset or waveInClose where the platform delivers there.
void CALLBACK wavein_proc(HWAVEIN device, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                          DWORD_PTR) {
  switch (message) {
  case WIM_OPEN:
  case WIM_CLOSE:
    return;
  case WIM_DATA: {
    Capture &c = *reinterpret_cast<Capture *>(instance);
    auto *header = reinterpret_cast<WAVEHDR *>(param1);
    std::unique_lock<std::mutex> hold(c.lock);
    if (!c.live) return;
    // Handed back inside a pause on a thread that holds the lock pair (Windows delivers a
    // halt's buffer there), while an earlier buffer's callback waits for that very pair: it
    // goes on once that one has, on that one's thread, so the pause does not wait.
    if (header->dwBytesRecorded != 0 &&
        has_earlier_pending(c, static_cast<std::uint32_t>(header->dwUser)) && holds_lock_pair()) {
      c.parked[c.parked_count++] = header;
      return;
    }
    ++c.in_proc;
    pass_on(c, device, header, hold);
    while (WAVEHDR *next = take_parked(c, false))
      pass_on(c, device, next, hold);
    --c.in_proc;
    c.changed.notify_all();
    return;
  }
  default:
    std::fprintf(stderr, "Unknown message %d\n", static_cast<int>(message));
  }
}

// Takes the open device down.  Closes the queue's gate first, so that no buffer the reset
// hands back is given to the device again; resets it; waits until every buffer the device
// took has come back through WIM_DATA and off the return queue, since a device may hand back
// a buffer it was filling after the reset has returned, and until no WIM_DATA is still on its
// way through (its application callback included), so that none runs after close; only then
// unprepares and releases the buffers; closes the device; releases the record once no
// callback can come.  If the buffers do not all come back within the bound, they and the
// record are left allocated: a WIM_DATA for them later finds the record no longer live.  The
// queue is left running.  Called only from the application's thread.
void release_device() {
  Capture *c = capture;
  queue_close_gate();
  waveInReset(c->device_handle);
  {
    // Parked behind a buffer the device never handed back: they go on now, in their order.
    std::unique_lock<std::mutex> hold(c->lock);
    ++c->in_proc;
    while (WAVEHDR *parked = take_parked(*c, true))
      pass_on(*c, c->device_handle, parked, hold);
    --c->in_proc;
    c->changed.notify_all();
  }
  bool all_back = queue_wait_returned(c->headers_queued, c->close_bound);
  bool waited_for_proc = false;
  {
    std::unique_lock<std::mutex> hold(c->lock);
    c->live = false;
    waited_for_proc = c->in_proc != 0;
    c->changed.wait(hold, [c] { return c->in_proc == 0; });
  }
  // A buffer whose callback outlasted the bound was pushed as it ended: it is on its way off
  // the ring.
  if (!all_back && waited_for_proc)
    all_back = queue_wait_returned(c->headers_queued, std::chrono::milliseconds(ring_drain_ms));
  if (!all_back)
    std::fprintf(stderr, "Buffers not handed back %ld ms after the reset, left allocated\n",
                 static_cast<long>(c->close_bound.count()));
  for (WAVEHDR *&header : c->capture_buffers) {
    if (header && all_back) {
      waveInUnprepareHeader(c->device_handle, header, header_size);
      HeapFree(GetProcessHeap(), 0, header->lpData);
      HeapFree(GetProcessHeap(), 0, header);
    }
    header = nullptr;
  }
  waveInClose(c->device_handle);
  capture = nullptr;
  if (all_back) CaptureFree()(c);
}

// Called only from the application's thread.
int wavein_open(const SDL_AudioSpec *desired, SDL_AudioSpec *obtained) {
  if (capture) {
    std::fprintf(stderr, "Already Initialized\n");
    SDL_SetError("Already initialized");
    return -1;
  }
  if (!desired) return -1;
  // The input the user chose, if any.  Our Linux layer opens the ALSA PCM it names itself; on
  // Windows it is a device number.
  const char *input = std::getenv(input_variable);
  if (input && !*input) input = nullptr;
  UINT device_id = WAVE_MAPPER;
#ifdef _WIN32
  if (input && !device_number(input, &device_id)) {
    SDL_SetError("%s is \"%s\": on Windows it is a device number", input_variable, input);
    return -1;
  }
#endif
  errno = 0;
  const UINT devices = waveInGetNumDevs();
  if (devices == 0) {
    const int cause = platform_cause();
    if (report_shortage(cause)) return -1;
    std::fprintf(stderr, "No audio devices, open failed.\n");
    if (input && (cause == ENOENT || cause == ENODEV || cause == ENXIO))
      SDL_SetError("No input named \"%s\"", input);
#ifndef _WIN32
    // Our Linux layer's choice of way to the sound.
    const char *backend = std::getenv("SONVEL_BACKEND");
    if (cause == EINVAL && backend && *backend)
      SDL_SetError("SONVEL_BACKEND is \"%s\": it is pipewire, pulse or alsa", backend);
#endif
    return -1;
  }
  if (device_id != WAVE_MAPPER && device_id >= devices) {
    SDL_SetError("No input number %u: the inputs are 0 to %u", device_id, devices - 1);
    return -1;
  }
  // desired and obtained may be the same record.
  const SDL_AudioSpec request = *desired;
  const WAVEFORMATEX format = format_block(request);
  const auto freq = static_cast<std::uint32_t>(request.freq);

  void *block = HeapAlloc(GetProcessHeap(), 0, sizeof(Capture));
  if (!block) {
    SDL_OutOfMemory();
    return -1;
  }
  CaptureBlock record(new (block) Capture);
  record->request = request;
  record->close_bound = close_wait_bound(request.samples, freq);
  record->order_bound = order_wait_bound(request.samples, freq);
  // No buffer is queued yet, so no callback can look at it before the open has returned.
  record->live = true;

  const std::uint32_t headers = header_count(request.samples, freq);
  if (queue_start(headers) < 0) return -1;

  HWAVEIN device = nullptr;
  errno = 0;
  const MMRESULT opened =
      waveInOpen(&device, device_id, &format, reinterpret_cast<DWORD_PTR>(wavein_proc),
                 reinterpret_cast<DWORD_PTR>(record.get()), CALLBACK_FUNCTION);
  if (opened != MMSYSERR_NOERROR) {
    const int cause = platform_cause();
    std::fprintf(stderr, "Couldn't open.\n\n");
    // A device that is missing or busy leaves the error string as it was.
    if (opened == MMSYSERR_NOMEM && !report_shortage(cause)) SDL_OutOfMemory();
    record.reset();
    queue_stop();
    return -1;
  }
  record->device_handle = device;
  capture = record.release();
  Capture &c = *capture;

  const DWORD size = static_cast<DWORD>(request.samples) * format.nBlockAlign;
  for (std::uint32_t i = 0; i < headers; ++i) {
    WAVEHDR *&header = c.capture_buffers[i];
    header = make_buffer(size);
    if (!header) {
      release_device();
      queue_stop();
      SDL_OutOfMemory();
      return -1;
    }
    std::fprintf(stderr, "Header %p\n", static_cast<void *>(header));
    {
      std::lock_guard<std::mutex> hold(c.lock);
      header->dwUser = c.next_place++;
    }
    waveInPrepareHeader(c.device_handle, header, header_size);
    // One the device refused is never handed back: close does not wait for it, nor does the
    // next one's turn.
    if (waveInAddBuffer(c.device_handle, header, header_size) == MMSYSERR_NOERROR) {
      ++c.headers_queued;
    } else {
      std::lock_guard<std::mutex> hold(c.lock);
      mark_done(c, static_cast<std::uint32_t>(header->dwUser));
    }
  }

  // A batch the device could never fill would keep the buffers from it for good: sized by
  // the buffers it really took.
  queue_wake_at(hand_back_batch(c.headers_queued));

  // Written only once the open cannot fail any more, so a failed open leaves it untouched.
  if (obtained) {
    *obtained = request;
    obtained->size = size;
    obtained->silence = 0;
    obtained->format = delivered_format(request.format);
  }
  capture_status = SDL_AUDIO_PAUSED;
  return 0;
}

// The status follows the device: it changes only once the device answered, to what the
// device then does: a device that refused to halt goes on as it was, one that refused to
// start (even one that was playing and died) records nothing.  A device asked for what it
// already does answers at once (a start on a started one, a halt on a halted one), and
// neither call waits for the application's callback, which may be waiting for the lock pair
// the caller holds.  Called only from the application's thread.
int wavein_pause(int pause_on) {
  if (!capture) {
    std::fprintf(stderr, "Device not open!\n");
    SDL_SetError("Device not open");
    return -1;
  }
  if (pause_on) {
    const MMRESULT result = waveInStop(capture->device_handle);
    if (result == MMSYSERR_NOERROR) {
      capture_status = SDL_AUDIO_PAUSED;
      return 0;
    }
    SDL_SetError("Couldn't halt recording: wave-input error %u\n", static_cast<unsigned>(result));
  } else {
    const MMRESULT result = waveInStart(capture->device_handle);
    if (result == MMSYSERR_NOERROR) {
      capture_status = SDL_AUDIO_PLAYING;
      return 0;
    }
    capture_status = SDL_AUDIO_PAUSED;
    SDL_SetError("Couldn't start recording: wave-input error %u\n", static_cast<unsigned>(result));
  }
  return -1;
}

// Every buffer the device still holds reaches the application's callback before this
// returns, and none after.  Called only from the application's thread.
void wavein_close(void) {
  if (capture) release_device();
  queue_stop();
  capture_status = SDL_AUDIO_STOPPED;
}

} // namespace

void wavein_forget_after_fork() {
  Capture *c = capture;
  capture = nullptr;
  capture_status = SDL_AUDIO_STOPPED;
  // Forked from inside the callback, this thread is still in wavein_proc with the record.
  if (!c || inside_app_callback()) return;
  for (WAVEHDR *header : c->capture_buffers) {
    if (!header) continue;
    HeapFree(GetProcessHeap(), 0, header->lpData);
    HeapFree(GetProcessHeap(), 0, header);
  }
  // Not ended: its lock may have been held by a thread of the parent.  Only its memory goes.
  HeapFree(GetProcessHeap(), 0, c);
}

extern "C" {

int null_init(void) { return 0; }

// SDL_QuitSonvel has closed the device before it calls this: nothing comes back into the
// exported calls then.
void null_quit(void) {
  if (capture_status != SDL_AUDIO_STOPPED) SDL_CloseSonvel();
}

const InputDriver wavein_driver = {
    /* description */ "Input driver using Windows DIB audio",
    /* contact     */ "sonvel-devel@lists.sonvel.org",
    /* init        */ null_init,
    /* quit        */ null_quit,
    /* open        */ wavein_open,
    /* close       */ wavein_close,
    /* pause       */ wavein_pause,
};

} // extern "C"
