// The wave-input driver: records from the default wave-input device into buffers that
// circulate between the device, the completion callback, the application's callback and the
// buffer return queue: two where each holds 45 ms or more, more where they are shorter.  The
// application's callback gets them in the order the device filled them.
#ifdef _WIN32
#include <windows.h>

#include <mmsystem.h> // needs the types of windows.h before it
#else
#include "wavein_api.h"
#endif

#include "lifecycle.h"
#include "queue.h"
#include "wavein.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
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

// How long close waits for the buffers to come back after the reset: far longer than any
// device takes to halt, plus twice a buffer's length for an application callback that takes
// as long as its buffer lasts.
constexpr long close_wait_base_ms = 5000;
std::chrono::milliseconds close_wait_bound(std::uint32_t samples, std::uint32_t freq) {
  return std::chrono::milliseconds(close_wait_base_ms +
                                   (freq ? 2 * static_cast<long>(samples) * 1000 / freq : 0));
}

// How long a buffer with sound waits for the ones queued before it to be passed on: a
// buffer's length twice (the callback of the one before may take as long as its buffer
// lasts), plus a margin for a loaded machine.  Past it the buffer goes on out of turn.
constexpr long order_wait_base_ms = 200;
std::chrono::milliseconds order_wait_bound(std::uint32_t samples, std::uint32_t freq) {
  return std::chrono::milliseconds(order_wait_base_ms +
                                   (freq ? 2 * static_cast<long>(samples) * 1000 / freq : 0));
}

// The order buffers are passed on in.  A device fills its buffers in the order they were
// given to it, but may hand them back on two threads at once: those it filled on its own
// thread, and at a stop or a reset the rest on the application's thread, which can overtake
// the first.  Each header carries in dwUser its place in the order it was given to the
// device; wavein_proc passes a buffer with sound on only when every one given before it has
// been handed back, so the application's callback sees the sound in order and never on two
// threads at once.  An empty buffer waits for nothing.
std::mutex order_lock;                 // guards next_place, next_turn, done_ahead
std::condition_variable order_changed; // next_turn moved
// The place of the next buffer given to the device.
std::uint32_t next_place = 0;
// The place of the oldest buffer not yet handed back.
std::uint32_t next_turn = 0;
// Bit k: the buffer at place next_turn + k has been handed back already.
std::uint64_t done_ahead = 0;
// How long a buffer waits for its turn.
std::chrono::milliseconds order_bound{order_wait_base_ms};

// Buffers given to the device before this one and not yet handed back.  Caller holds
// `order_lock`.
bool has_earlier_pending(std::uint32_t place) {
  const std::uint32_t ahead = place - next_turn;
  return ahead != 0 && ahead < queue_slots;
}

// Marks the buffer at `place` handed back and moves the turn past every handed-back one.
// Caller holds `order_lock`.
void mark_done(std::uint32_t place) {
  const std::uint32_t ahead = place - next_turn;
  if (ahead >= queue_slots) return; // behind the turn: it was waited for and skipped
  done_ahead |= std::uint64_t{1} << ahead;
  while (done_ahead & 1) {
    done_ahead >>= 1;
    ++next_turn;
  }
  order_changed.notify_all();
}

// The open device; null while no device is open.  Written only by the application's thread.
HWAVEIN device_handle = nullptr;
// The buffers, in the order queued; null while closed and past the headers open made.
// Between waveInAddBuffer and the WIM_DATA that returns a buffer only the device touches it.
// Written only by the application's thread.
WAVEHDR *capture_buffers[queue_slots] = {};
// Headers the device took at open: the ones close waits for.
std::uint32_t headers_queued = 0;
// How long close waits for them.
std::chrono::milliseconds close_bound{close_wait_base_ms};
// The heap copy of the desired request handed to the device as the callback's instance
// value; it lives from a successful waveInOpen until waveInClose has returned, so it outlives
// every callback.  Written only by the application's thread.
SDL_AudioSpec *context_copy = nullptr;

// The context copy of the open device, cleared by close once nothing more is pushed for it.
// A WIM_DATA with any other instance value comes from a device whose close stopped waiting
// for its buffers (they and its context copy are left allocated): it is dropped untouched.
// Held by wavein_proc only around its look and its push, never across a wave-input call or
// the application's callback, so a callback on the application's thread inside a wave-input
// call cannot lock it twice.
std::mutex proc_lock; // guards live_context
const SDL_AudioSpec *live_context = nullptr;

bool is_live(const SDL_AudioSpec *context) {
  std::lock_guard<std::mutex> hold(proc_lock);
  return context == live_context;
}

// Pushes a buffer for the queue thread, unless its device is no longer the open one.  The
// push does not wait: the ring has a slot for every header.
void push_if_live(HWAVEIN device, WAVEHDR *header, const SDL_AudioSpec *context) {
  std::lock_guard<std::mutex> hold(proc_lock);
  if (context == live_context) queue_push(device, header);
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

// The device's completion callback.  Makes no wave-input call: emptied buffers go back to the
// device through the queue thread.  Takes no lock across the application's callback.  A
// buffer with sound waits, bounded, for the ones given to the device before it.
// Runs on the device's callback thread, or on the application's thread inside waveInOpen,
// waveInStop, waveInReset or waveInClose where the platform delivers there.
void CALLBACK wavein_proc(HWAVEIN device, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                          DWORD_PTR) {
  switch (message) {
  case WIM_OPEN:
  case WIM_CLOSE:
    return;
  case WIM_DATA: {
    const auto *context = reinterpret_cast<const SDL_AudioSpec *>(instance);
    auto *header = reinterpret_cast<WAVEHDR *>(param1);
    if (!is_live(context)) return;
    const auto place = static_cast<std::uint32_t>(header->dwUser);
    // Only the bytes really recorded, which after a halt or a reset can be fewer than the
    // buffer holds; an empty buffer is not passed on.
    if (header->dwBytesRecorded != 0) {
      std::unique_lock<std::mutex> hold(order_lock);
      if (!order_changed.wait_for(hold, order_bound, [&] { return !has_earlier_pending(place); })) {
        // One given before it never came back (the device refused it): go on without it.
        done_ahead >>= place - next_turn;
        next_turn = place;
      }
      hold.unlock();
      if (context->callback) {
        const CallbackScope inside;
        context->callback(context->userdata, reinterpret_cast<Uint8 *>(header->lpData),
                          static_cast<int>(header->dwBytesRecorded));
      }
    }
    header->dwBytesRecorded = 0;
    header->dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
    // Its new place and its push under one lock, so that places follow the queue's order.
    std::lock_guard<std::mutex> hold(order_lock);
    header->dwUser = next_place++;
    push_if_live(device, header, context);
    mark_done(place);
    return;
  }
  default:
    std::fprintf(stderr, "Unknown message %d\n", static_cast<int>(message));
  }
}

// Takes the open device down.  Closes the queue's gate first, so that no buffer the reset
// hands back is given to the device again; resets it; waits until every buffer the device
// took has come back through WIM_DATA and off the return queue, since a device may hand back
// a buffer it was filling after the reset has returned; only then unprepares and releases
// them; closes it; releases the context copy once no callback can come.  If the buffers do
// not all come back within the bound, they and the context copy are left allocated.  The
// queue is left running.  Called only from the application's thread.
void release_device() {
  queue_close_gate();
  waveInReset(device_handle);
  const bool all_back = queue_wait_returned(headers_queued, close_bound);
  if (!all_back)
    std::fprintf(stderr, "Buffers not handed back %ld ms after the reset, left allocated\n",
                 static_cast<long>(close_bound.count()));
  for (WAVEHDR *&header : capture_buffers) {
    if (header && all_back) {
      waveInUnprepareHeader(device_handle, header, header_size);
      HeapFree(GetProcessHeap(), 0, header->lpData);
      HeapFree(GetProcessHeap(), 0, header);
    }
    header = nullptr;
  }
  headers_queued = 0;
  waveInClose(device_handle);
  device_handle = nullptr;
  {
    std::lock_guard<std::mutex> hold(proc_lock);
    live_context = nullptr;
  }
  if (all_back) HeapFree(GetProcessHeap(), 0, context_copy);
  context_copy = nullptr;
}

// Called only from the application's thread.
int wavein_open(const SDL_AudioSpec *desired, SDL_AudioSpec *obtained) {
  if (device_handle) {
    std::fprintf(stderr, "Already Initialized\n");
    SDL_SetError("Already initialized");
    return -1;
  }
  if (!desired) return -1;
  if (waveInGetNumDevs() == 0) {
    std::fprintf(stderr, "No audio devices, open failed.\n");
    return -1;
  }
  // desired and obtained may be the same record.
  const SDL_AudioSpec request = *desired;
  const WAVEFORMATEX format = format_block(request);

  HeapBlock<SDL_AudioSpec> context(
      static_cast<SDL_AudioSpec *>(HeapAlloc(GetProcessHeap(), 0, sizeof(SDL_AudioSpec))));
  if (!context) {
    SDL_OutOfMemory();
    return -1;
  }
  std::memcpy(context.get(), &request, sizeof request);

  const std::uint32_t headers =
      header_count(request.samples, static_cast<std::uint32_t>(request.freq));
  if (queue_start(headers) < 0) return -1;

  HWAVEIN device = nullptr;
  if (waveInOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(wavein_proc),
                 reinterpret_cast<DWORD_PTR>(context.get()),
                 CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "Couldn't open.\n\n");
    context.reset();
    queue_stop();
    return -1;
  }
  device_handle = device;
  context_copy = context.release();
  {
    std::lock_guard<std::mutex> hold(proc_lock);
    live_context = context_copy;
  }
  close_bound = close_wait_bound(request.samples, static_cast<std::uint32_t>(request.freq));
  {
    std::lock_guard<std::mutex> hold(order_lock);
    order_bound = order_wait_bound(request.samples, static_cast<std::uint32_t>(request.freq));
    next_place = next_turn = 0;
    done_ahead = 0;
  }

  const DWORD size = static_cast<DWORD>(request.samples) * format.nBlockAlign;
  for (std::uint32_t i = 0; i < headers; ++i) {
    WAVEHDR *&header = capture_buffers[i];
    header = make_buffer(size);
    if (!header) {
      release_device();
      queue_stop();
      SDL_OutOfMemory();
      return -1;
    }
    std::fprintf(stderr, "Header %p\n", static_cast<void *>(header));
    {
      std::lock_guard<std::mutex> hold(order_lock);
      header->dwUser = next_place++;
    }
    waveInPrepareHeader(device_handle, header, header_size);
    // One the device refused is never handed back: close does not wait for it, nor does the
    // next one's turn.
    if (waveInAddBuffer(device_handle, header, header_size) == MMSYSERR_NOERROR) {
      ++headers_queued;
    } else {
      std::lock_guard<std::mutex> hold(order_lock);
      mark_done(static_cast<std::uint32_t>(header->dwUser));
    }
  }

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

// The status is written before the device call.  Called only from the application's thread.
int wavein_pause(int pause_on) {
  if (!device_handle) {
    std::fprintf(stderr, "Device not open!\n");
    SDL_SetError("Device not open");
    return -1;
  }
  if (pause_on) {
    capture_status = SDL_AUDIO_PAUSED;
    waveInStop(device_handle);
  } else {
    capture_status = SDL_AUDIO_PLAYING;
    waveInStart(device_handle);
  }
  return 0;
}

// Every buffer the device still holds reaches the application's callback before this
// returns, and none after.  Called only from the application's thread.
void wavein_close(void) {
  if (device_handle) release_device();
  queue_stop();
  capture_status = SDL_AUDIO_STOPPED;
}

} // namespace

void wavein_forget_after_fork() {
  device_handle = nullptr;
  headers_queued = 0;
  // The parent's callback thread may have held it at the fork; it is not in this process.
  new (&proc_lock) std::mutex;
  live_context = nullptr;
  // Forked from inside the callback, this thread still holds a buffer in wavein_proc.
  if (!inside_app_callback()) {
    for (WAVEHDR *&header : capture_buffers) {
      if (!header) continue;
      HeapFree(GetProcessHeap(), 0, header->lpData);
      HeapFree(GetProcessHeap(), 0, header);
      header = nullptr;
    }
    HeapFree(GetProcessHeap(), 0, context_copy);
    context_copy = nullptr;
  }
  queue_forget_after_fork();
  capture_status = SDL_AUDIO_STOPPED;
}

extern "C" {

int null_init(void) { return 0; }

void null_quit(void) { SDL_CloseSonvel(); }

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
