// The wave-input calls over ALSA's default capture device, and the process heap.
//
// Each open device has a nonblocking snd_pcm_t and one callback thread.  The application's
// calls set state under `layer_lock` and wake the thread through an eventfd; stop, reset and
// close then wait until the thread has done the work, callbacks included.  The thread waits
// on the PCM's poll descriptors and its eventfd with a bound of `poll_bound_ms`, so it looks
// at its state at least that often whatever ALSA does.
//
// A dead sound server can make an ALSA call itself block for good (the PulseAudio client
// library deadlocks when the connection drops while the plugin holds a fragment).  So the
// thread reads into a staging area of its own, never straight into a caller's buffer, and
// marks the time it entered ALSA: a waiting call that finds it inside ALSA for longer than
// `alsa_stuck_bound_ms` gives the device up.  It then finishes the command on its own thread
// (handing the buffers back), and the stuck thread, should it ever return, touches nothing
// and ends.  A device given up leaks its PCM, its thread and its record; that is the price
// of never hanging the application.
#include "wavein_api.h"
#include "wavein_test_hooks.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int poll_bound_ms = 100;          // longest wait of the callback thread
constexpr int stale_wait_ms = 1;            // wait while the PCM's descriptor is stale
constexpr int alsa_stuck_bound_ms = 2000;   // an ALSA call longer than this: gave up
constexpr int command_recheck_ms = 50;      // how often a waiting call looks for that
constexpr unsigned ring_ms = 500;           // ALSA ring: frames wait there while no buffer
constexpr unsigned period_frames_44k = 256; // wake-up granularity at 44.1 kHz
constexpr unsigned staging_frames = 4096;   // most frames taken from ALSA per read
constexpr unsigned max_channels = 8;
constexpr int probe_bound_ms = 800; // waveInGetNumDevs: longest wait for the device to open
constexpr int open_bound_ms = 1000; // waveInOpen: longest wait for its open and set-up

// The one place where ALSA's negative errno codes become results.
MMRESULT mmresult_from_alsa(int err) {
  switch (-err) {
  case 0:
    return MMSYSERR_NOERROR;
  case ENOENT:
  case ENODEV:
  case ENXIO:
  case ECONNREFUSED:
  case ENOTCONN:
  case EHOSTDOWN:
  case ETIMEDOUT: // the sound server accepted the connection and never answered
    return MMSYSERR_NODRIVER;
  case EBUSY:
    return MMSYSERR_ALLOCATED;
  case ENOMEM:
    return MMSYSERR_NOMEM;
  case EINVAL:
    return WAVERR_BADFORMAT;
  default:
    return MMSYSERR_ERROR;
  }
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class Command { none, start, stop, reset, close };

struct Device {
  // Fixed from open to close.
  HWAVEIN handle = nullptr;
  snd_pcm_t *pcm = nullptr;
  WAVEINPROC proc = nullptr;
  DWORD_PTR instance = 0;
  unsigned frame_bytes = 0;
  snd_pcm_uframes_t ring_frames = 0;
  snd_pcm_uframes_t period_frames = 0; // the PCM wakes the thread once this many wait
  int wake_fd = -1;
  int poll_count = 0; // the PCM's poll descriptors
  std::thread thread;
  std::thread::id thread_id;
  std::vector<uint8_t> staging; // touched only by the callback thread

  // Guarded by `layer_lock`.
  std::deque<WAVEHDR *> queue; // filled front first
  DWORD front_bytes = 0;       // bytes already in queue.front()
  bool running = false;
  bool opened = false;    // WIM_OPEN delivered
  bool abandoned = false; // the thread is stuck in ALSA; the application's thread took over
  Command command = Command::none;
  uint64_t command_seq = 0, done_seq = 0;
  std::condition_variable changed; // command done, slot free, WIM_OPEN delivered, caller left
  unsigned callers = 0; // calls that may let go of `layer_lock` while they use the record
  // Tests only (sonvel_wavein_late_reset): the next reset keeps the front buffer back; then
  // that buffer, its bytes, and when the callback thread hands it back.
  bool hold_front = false;
  WAVEHDR *late = nullptr;
  DWORD late_bytes = 0;
  int64_t late_due_ms = 0;
  // This process is a child made by fork after the open: the callback thread, the sound
  // server's client threads and the connection belong to the parent.
  bool inherited = false;

  // Entered ALSA at this time (ms), 0 while outside.  Set by the callback thread; cleared
  // by it only while it holds `layer_lock`, which is where the give-up decision is made.
  std::atomic<int64_t> in_alsa_since{0};
};

std::mutex layer_lock; // guards the registry, the counter and every device's guarded fields
// Never destroyed: a callback thread may outlive the process's static destructors, and the
// records a child inherited stay reachable to the end.
std::unordered_map<HWAVEIN, Device *> &registry = *new std::unordered_map<HWAVEIN, Device *>;
uintptr_t next_handle = 0x5000; // handles are never reused, so a stale one stays unknown
unsigned devices_alive = 0;     // opening or open: ALSA's configuration is in use
unsigned openings_pending = 0;  // helper threads still inside an open (tests ask)
unsigned probes_hanging = 0;    // counts given up on whose open has not returned yet

// Tests only: how long a reset keeps the front buffer of a recording device; 0: it does not.
std::atomic<unsigned> late_reset_ms{0};

// The device whose callback this thread is running, if any.
thread_local const Device *delivering = nullptr;

void quiet_alsa_errors(const char *, int, const char *, int, const char *, ...) {}

// ALSA prints its errors on stderr by default; ours are results.
void silence_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa_errors); });
}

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

// Calls made from inside a callback, or from the callback thread, would deadlock.
bool on_callback_thread(const Device *d) {
  return delivering == d || std::this_thread::get_id() == d->thread_id;
}

// Delivers one message with no lock held.  Runs on the device's callback thread (or on the
// application's thread once the device was given up).
void deliver(Device *d, UINT message, WAVEHDR *header) {
  const Device *outer = delivering;
  delivering = d;
  d->proc(d->handle, message, d->instance, reinterpret_cast<DWORD_PTR>(header), 0);
  delivering = outer;
}

// Marks a header returned.  Caller holds `layer_lock`.
void mark_done(WAVEHDR *h, DWORD bytes) {
  h->dwBytesRecorded = bytes;
  h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
}

// Takes the headers a stop (partial front only) or a reset (all) hands back.
// Caller holds `layer_lock`.
std::vector<WAVEHDR *> take_returned(Device *d, bool all) {
  std::vector<WAVEHDR *> out;
  if (!all) {
    if (!d->queue.empty() && d->front_bytes > 0) {
      mark_done(d->queue.front(), d->front_bytes);
      out.push_back(d->queue.front());
      d->queue.pop_front();
    }
  } else {
    if (d->hold_front && !d->queue.empty()) {
      // Kept by the device for a while, as the Windows platform's reset does with the
      // buffer its device thread has taken; it stays in the device's hands (WHDR_INQUEUE).
      d->late = d->queue.front();
      d->late_bytes = d->front_bytes;
      d->late_due_ms = now_ms() + late_reset_ms.load();
      d->queue.pop_front();
      d->front_bytes = 0;
    }
    d->hold_front = false;
    bool first = true;
    for (WAVEHDR *h : d->queue) {
      mark_done(h, first ? d->front_bytes : 0);
      out.push_back(h);
      first = false;
    }
    d->queue.clear();
  }
  d->front_bytes = 0;
  return out;
}

// How many of `avail` waiting frames to take for a front buffer that needs `need` more, when
// the PCM wakes its reader each time `period` frames wait.  Takes the whole rest when it is
// there, else whole periods only: frames left in the ring then make the next wake-up fall
// exactly when the buffer can be completed.  (Taking a partial period would leave the buffer
// needing less than the wake-up step, and every later buffer would complete a step late.)
// `stale`: wake-ups keep coming with less than that, so take what there is.
snd_pcm_uframes_t frames_to_take(snd_pcm_uframes_t avail, snd_pcm_uframes_t need,
                                 snd_pcm_uframes_t period, bool stale) {
  snd_pcm_uframes_t take =
      avail >= need ? need : avail / std::max<snd_pcm_uframes_t>(period, 1) * period;
  if (take == 0 && stale) take = std::min(avail, need);
  return std::min<snd_pcm_uframes_t>(take, staging_frames);
}

// Tests only: hands back the buffer a reset kept, once it is due, or before a close.  Runs on
// the device's callback thread.
void deliver_late(Device *d) {
  WAVEHDR *h;
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    if (!d->late || (now_ms() < d->late_due_ms && d->command != Command::close)) return;
    h = d->late;
    mark_done(h, d->late_bytes);
    d->late = nullptr;
  }
  deliver(d, WIM_DATA, h);
}

void wake(Device *d) {
  const uint64_t one = 1;
  ssize_t n = write(d->wake_fd, &one, sizeof one);
  (void)n; // a full counter already wakes the thread
}

// ---------------------------------------------------------------- the callback thread

// Makes an ALSA call on the callback thread with the time of entry marked, and returns
// with `layer_lock` held.  Answers false when the device was given up meanwhile: the thread
// must then touch nothing, unlock and end.  Runs on the device's callback thread.
template <typename Call> bool alsa_call(Device *d, Call call) {
  d->in_alsa_since = now_ms();
  call();
  layer_lock.lock();
  d->in_alsa_since = 0;
  return !d->abandoned;
}

// Runs on the device's callback thread.
void callback_thread(Device *d) {
  deliver(d, WIM_OPEN, nullptr);
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    d->opened = true;
  }
  d->changed.notify_all();

  std::vector<pollfd> fds(1 + d->poll_count);
  std::vector<pollfd> pcm_template(d->poll_count); // the PCM's descriptors, asked for once
  int pcm_fds = -1;                                // how many; -1: not asked yet
  bool back_off = false;        // the device failed: wait out one bound before trying it again
  unsigned fruitless_wakes = 0; // the PCM woke the thread but too little was there to take
  // The PCM's descriptor stays readable with nothing to read: the pulse plugin leaves it so
  // after a drop and a prepare until sound comes.  Polling it would spin, so the next wait
  // leaves it out and looks at the ring again after `stale_wait_ms`.
  bool stale = false;
  for (;;) {
    deliver_late(d);
    // Commands first.
    Command command;
    uint64_t seq;
    bool want_read, was_running;
    {
      std::lock_guard<std::mutex> hold(layer_lock);
      if (d->abandoned) return;
      command = d->command;
      seq = d->command_seq;
      was_running = d->running;
      want_read = d->running && !d->queue.empty();
    }
    if (command != Command::none) {
      std::vector<WAVEHDR *> back;
      bool alive = true;
      switch (command) {
      case Command::start:
        if (was_running) { // already recording: nothing to do
          layer_lock.lock();
          break;
        }
        // Drop whatever the ring held from before: a start records fresh sound.
        alive = alsa_call(d, [d] {
          snd_pcm_drop(d->pcm);
          snd_pcm_prepare(d->pcm);
          snd_pcm_start(d->pcm);
        });
        if (alive) d->running = true;
        back_off = false;
        pcm_fds = -1; // a prepare may give the PCM new descriptors
        break;
      case Command::stop:
      case Command::reset:
        alive = alsa_call(d, [d] { snd_pcm_drop(d->pcm); });
        if (alive) {
          d->running = false;
          back = take_returned(d, command == Command::reset);
        }
        break;
      case Command::close:
        alive = alsa_call(d, [d] {
          snd_pcm_close(d->pcm);
          d->pcm = nullptr;
        });
        break;
      case Command::none:
        layer_lock.lock();
        break;
      }
      if (!alive) {
        layer_lock.unlock();
        return;
      }
      layer_lock.unlock();
      for (WAVEHDR *h : back)
        deliver(d, WIM_DATA, h);
      if (command == Command::close) deliver(d, WIM_CLOSE, nullptr);
      {
        std::lock_guard<std::mutex> hold(layer_lock);
        d->command = Command::none;
        d->done_seq = seq;
      }
      d->changed.notify_all();
      if (command == Command::close) return;
      continue;
    }

    // Fill the front buffer from the ring.
    if (want_read && !back_off) {
      WAVEHDR *front;
      DWORD need;
      {
        std::lock_guard<std::mutex> hold(layer_lock);
        front = d->queue.front();
        need = (front->dwBufferLength / d->frame_bytes) * d->frame_bytes - d->front_bytes;
      }
      snd_pcm_sframes_t avail = 0;
      if (!alsa_call(d, [&] { avail = snd_pcm_avail_update(d->pcm); })) {
        layer_lock.unlock();
        return;
      }
      layer_lock.unlock();
      snd_pcm_sframes_t got = avail < 0 ? avail : 0;
      const snd_pcm_uframes_t frames =
          avail > 0 ? frames_to_take(snd_pcm_uframes_t(avail), need / d->frame_bytes,
                                     d->period_frames, fruitless_wakes >= 2)
                    : 0;
      if (frames > 0 &&
          !alsa_call(d, [&] { got = snd_pcm_readi(d->pcm, d->staging.data(), frames); })) {
        layer_lock.unlock();
        return;
      }
      WAVEHDR *full = nullptr;
      if (frames > 0) {
        if (got > 0) {
          // Still the front: only this thread removes buffers while running.
          const DWORD bytes = DWORD(got) * d->frame_bytes;
          std::memcpy(front->lpData + d->front_bytes, d->staging.data(), bytes);
          d->front_bytes += bytes;
          if (bytes == need) {
            mark_done(front, d->front_bytes);
            d->queue.pop_front();
            d->front_bytes = 0;
            full = front;
          }
        }
        layer_lock.unlock();
      }
      if (full) deliver(d, WIM_DATA, full);
      if (got > 0) {
        fruitless_wakes = 0;
        continue;
      }
      if (got == -EPIPE || got == -ESTRPIPE) {
        // Overrun: the frames are gone; record on.
        if (!alsa_call(d, [d, got] {
              snd_pcm_recover(d->pcm, int(got), 1);
              snd_pcm_start(d->pcm);
            })) {
          layer_lock.unlock();
          return;
        }
        layer_lock.unlock();
        pcm_fds = -1;
        continue;
      }
      if (got < 0 && got != -EAGAIN)
        back_off = true; // the server went away or the device broke: retry after a bound
    }

    // Wait for frames (only while a buffer waits for them), a command, or the bound.
    fds[0] = pollfd{d->wake_fd, POLLIN, 0};
    nfds_t count = 1;
    const bool with_pcm = want_read && !back_off && !stale;
    if (with_pcm) {
      if (pcm_fds < 0) {
        if (!alsa_call(d, [&] {
              pcm_fds = snd_pcm_poll_descriptors(d->pcm, fds.data() + 1, unsigned(fds.size() - 1));
            })) {
          layer_lock.unlock();
          return;
        }
        layer_lock.unlock();
        pcm_fds = std::max(pcm_fds, 0);
        std::copy(fds.begin() + 1, fds.begin() + 1 + pcm_fds, pcm_template.begin());
      } else {
        std::copy(pcm_template.begin(), pcm_template.begin() + pcm_fds, fds.begin() + 1);
      }
      count += nfds_t(pcm_fds);
    }
    const int ready = poll(fds.data(), count, stale ? stale_wait_ms : poll_bound_ms);
    stale = false;
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      ssize_t n = read(d->wake_fd, &value, sizeof value);
      (void)n; // nonblocking: the counter is reset or was already
    }
    if (!with_pcm) {
      back_off = false; // a back-off wait is over (or a command came): try the device again
    } else if (ready > 0 && std::any_of(fds.begin() + 1, fds.begin() + nfds_t(count),
                                        [](const pollfd &p) { return p.revents != 0; })) {
      // The pulse plugin needs revents read back to rearm its descriptor.
      unsigned short revents = 0;
      int rc = 0;
      if (!alsa_call(d, [&] {
            rc = snd_pcm_poll_descriptors_revents(d->pcm, fds.data() + 1, unsigned(count - 1),
                                                  &revents);
          })) {
        layer_lock.unlock();
        return;
      }
      layer_lock.unlock();
      if (rc < 0 || (revents & (POLLERR | POLLNVAL))) back_off = true;
      if (revents & POLLIN) ++fruitless_wakes;
      // Readable, yet nothing there (or nothing taken after several wake-ups): stale.
      if (!(revents & POLLIN) || fruitless_wakes > 2) stale = true;
    }
  }
}

// ---------------------------------------------------------- the application's side

// Gives the device up.  Caller holds `layer_lock`.
void abandon(Device *d) {
  d->abandoned = true;
  d->running = false;
  d->thread.detach();
}

// Posts a command and waits until the callback thread has done it, callbacks included.
// Waits as long as the application's callback takes, but gives the device up when the
// thread sits inside ALSA for longer than `alsa_stuck_bound_ms`.  Returns with `hold`
// locked; answers false when the device is (or now was) given up, and the caller then does
// the work itself.  Called only from the application's thread.
bool run_command(Device *d, Command command, std::unique_lock<std::mutex> &hold) {
  auto stuck = [d] {
    const int64_t since = d->in_alsa_since.load();
    return since != 0 && now_ms() - since > alsa_stuck_bound_ms;
  };
  while (!d->abandoned && d->command != Command::none) {
    if (stuck()) {
      abandon(d);
      break;
    }
    d->changed.wait_for(hold, std::chrono::milliseconds(command_recheck_ms));
  }
  if (d->abandoned) return false;
  d->command = command;
  const uint64_t seq = ++d->command_seq;
  wake(d);
  while (d->done_seq < seq) {
    if (d->abandoned) return false;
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

// Sets up the PCM for the format; a negative ALSA code on failure.
int configure(snd_pcm_t *pcm, LPCWAVEFORMATEX f, snd_pcm_uframes_t *ring,
              snd_pcm_uframes_t *period_out) {
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  int rc = snd_pcm_hw_params_any(pcm, hw);
  if (rc < 0) return rc;
  if ((rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (rc = snd_pcm_hw_params_set_format(
           pcm, hw, f->wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE)) < 0 ||
      (rc = snd_pcm_hw_params_set_channels(pcm, hw, f->nChannels)) < 0 ||
      (rc = snd_pcm_hw_params_set_rate(pcm, hw, f->nSamplesPerSec, 0)) < 0)
    return -EINVAL; // the device cannot record this format
  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(64, snd_pcm_uframes_t(f->nSamplesPerSec) *
                                                                 period_frames_44k / 44100);
  snd_pcm_uframes_t buffer = snd_pcm_uframes_t(f->nSamplesPerSec) * ring_ms / 1000;
  int dir = 0;
  if ((rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0 ||
      (rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
      (rc = snd_pcm_hw_params(pcm, hw)) < 0)
    return rc;
  snd_pcm_hw_params_get_buffer_size(hw, ring);
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  *period_out = period;

  snd_pcm_sw_params_t *sw;
  snd_pcm_sw_params_alloca(&sw);
  if ((rc = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
      (rc = snd_pcm_sw_params_set_avail_min(pcm, sw, period)) < 0 ||
      (rc = snd_pcm_sw_params_set_start_threshold(pcm, sw, *ring + 1)) < 0 ||
      (rc = snd_pcm_sw_params(pcm, sw)) < 0)
    return rc;
  return 0;
}

struct PcmCloser {
  void operator()(snd_pcm_t *pcm) const { snd_pcm_close(pcm); }
};

// Around fork: the lock is taken first, so that the child never inherits it held by a thread
// it does not have, and every open device becomes inherited in the child.  The calls made
// from other threads that were inside a device at the fork are not in the child.
void before_fork() { layer_lock.lock(); }
void after_fork_in_parent() { layer_lock.unlock(); }
void after_fork_in_child() {
  for (auto &entry : registry) {
    entry.second->inherited = true;
    entry.second->callers = 0;
  }
  // Nor are the helper threads of opens under way: a probe left hanging there says nothing
  // about the device here.
  devices_alive -= openings_pending;
  openings_pending = 0;
  probes_hanging = 0;
  layer_lock.unlock();
}

void watch_forks() {
  static std::once_flag once;
  std::call_once(once,
                 [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

// Hands every buffer of an inherited device back, empty and without a message: the child
// recorded nothing into them, and its callback may need locks the parent's threads held.
// Caller holds `layer_lock`.
void forget_buffers(Device *d) {
  for (WAVEHDR *h : d->queue)
    mark_done(h, 0);
  d->queue.clear();
  if (d->late) mark_done(d->late, 0);
  d->late = nullptr;
  d->front_bytes = 0;
}

// Forgets an inherited device.  Its record, PCM and thread handle are the parent's copies:
// closing the PCM would talk to the server over the parent's connection, and a condition
// variable or thread handle copied mid-use may not be destroyed.  So only the descriptor of
// our own is closed; the record stays behind, reachable, for the rest of the child's life.
// Caller holds `layer_lock`.
void forget_inherited(Device *d) {
  static std::vector<Device *> &left = *new std::vector<Device *>;
  registry.erase(d->handle);
  --devices_alive;
  close(d->wake_fd);
  d->wake_fd = -1;
  left.push_back(d);
}

// One open of ALSA's default capture PCM, with its set-up for a format (waveInOpen) or
// without (a probe of waveInGetNumDevs), made on a helper thread of its own.  A sound server
// that accepts the connection and then never answers (a stopped one) holds the open for the
// client library's own timeout, 30 s; the caller waits only for its bound, and when it gives
// up, the helper closes the PCM itself once ALSA returns.
struct Opening {
  bool probe = true;
  WAVEFORMATEX format{};
  // Guarded by `layer_lock`.
  bool done = false, given_up = false;
  int rc = 0;
  snd_pcm_t *pcm = nullptr;
  snd_pcm_uframes_t ring_frames = 0, period_frames = 0;
  int poll_count = 0;
  std::condition_variable finished;
};

// Runs on an opening's helper thread.
void open_on_helper(std::shared_ptr<Opening> o) {
  snd_pcm_t *pcm = nullptr;
  snd_pcm_uframes_t ring = 0, period = 0;
  int polls = 0;
  int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc >= 0 && !o->probe) {
    rc = configure(pcm, &o->format, &ring, &period);
    if (rc >= 0) polls = std::max(0, snd_pcm_poll_descriptors_count(pcm));
  }
  if (rc >= 0 && o->probe) {
    snd_pcm_close(pcm); // a probe keeps nothing
    pcm = nullptr;
  }
  if (rc < 0 && pcm) {
    snd_pcm_close(pcm);
    pcm = nullptr;
  }
  std::unique_lock<std::mutex> hold(layer_lock);
  if (!o->given_up) {
    o->rc = rc;
    o->pcm = pcm;
    o->ring_frames = ring;
    o->period_frames = period;
    o->poll_count = polls;
    o->done = true;
    o->finished.notify_all();
  } else {
    if (o->probe) --probes_hanging;
    if (pcm) {
      hold.unlock();
      snd_pcm_close(pcm); // nobody took it
      hold.lock();
    }
  }
  --openings_pending;
  --devices_alive;
}

// Opens ALSA's default capture PCM (and sets it up for `format`, unless null) on a helper
// thread, waiting at most `bound_ms`.  0 with `o` filled in, or a negative ALSA code;
// -ETIMEDOUT when the bound passed.  Any thread.
int open_bounded(const WAVEFORMATEX *format, int bound_ms, std::shared_ptr<Opening> &o) {
  o = std::make_shared<Opening>();
  o->probe = format == nullptr;
  if (format) o->format = *format;
  std::unique_lock<std::mutex> hold(layer_lock);
  ++openings_pending;
  ++devices_alive; // the helper uses ALSA's configuration until it ends
  try {
    std::thread(open_on_helper, o).detach();
  } catch (const std::system_error &) {
    --openings_pending;
    --devices_alive;
    return -ENOMEM;
  }
  if (!o->finished.wait_for(hold, std::chrono::milliseconds(bound_ms), [&] { return o->done; })) {
    o->given_up = true;
    if (o->probe) ++probes_hanging;
    return -ETIMEDOUT;
  }
  return o->rc;
}

// Forgets an opening device again.
void release_alive() {
  std::lock_guard<std::mutex> hold(layer_lock);
  --devices_alive;
}

} // namespace

// ------------------------------------------------------------------------ the calls

extern "C" {

UINT WINAPI waveInGetNumDevs(void) {
  silence_alsa();
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    if (probes_hanging > 0) return 0; // the device did not answer the last time either
    if (devices_alive == 0)
      snd_config_update_free_global(); // see a server or configuration that came later
  }
  std::shared_ptr<Opening> probe;
  const int rc = open_bounded(nullptr, probe_bound_ms, probe);
  return rc >= 0 || rc == -EBUSY ? 1 : 0; // a device another program holds is still there
}

MMRESULT WINAPI waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx,
                           DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
  if (!phwi || !pwfx) return MMSYSERR_INVALPARAM;
  if (fdwOpen != CALLBACK_FUNCTION) return MMSYSERR_INVALFLAG;
  if (!dwCallback) return MMSYSERR_INVALPARAM;
  if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
  if (MMRESULT rc = check_format(pwfx)) return rc;

  silence_alsa();
  watch_forks();
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    ++devices_alive;
  }
  std::shared_ptr<Opening> opening;
  if (int rc = open_bounded(pwfx, open_bound_ms, opening); rc < 0) {
    release_alive();
    return mmresult_from_alsa(rc);
  }
  std::unique_ptr<snd_pcm_t, PcmCloser> pcm(opening->pcm);
  auto d = std::make_unique<Device>();
  d->ring_frames = opening->ring_frames;
  d->period_frames = opening->period_frames;
  d->poll_count = opening->poll_count;
  d->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d->wake_fd < 0) {
    pcm.reset();
    release_alive();
    return MMSYSERR_NOMEM;
  }
  d->proc = reinterpret_cast<WAVEINPROC>(dwCallback);
  d->instance = dwInstance;
  d->frame_bytes = pwfx->nBlockAlign;
  d->staging.resize(size_t(staging_frames) * d->frame_bytes);
  d->pcm = pcm.get();

  std::unique_lock<std::mutex> hold(layer_lock);
  d->handle = reinterpret_cast<HWAVEIN>(next_handle++);
  Device *dev = d.get();
  try {
    dev->thread = std::thread(callback_thread, dev);
  } catch (const std::system_error &) {
    --devices_alive;
    hold.unlock();
    close(dev->wake_fd);
    return MMSYSERR_NOMEM;
  }
  dev->thread_id = dev->thread.get_id();
  registry[dev->handle] = dev;
  pcm.release(); // the thread closes it
  d.release();   // the registry owns it
  // The handle is known now: a close may come before WIM_OPEN did.
  Inside inside(dev);
  dev->changed.wait(hold, [dev] { return dev->opened; });
  *phwi = dev->handle;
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
  if (d->queue.size() == 1) wake(d);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveInStart(HWAVEIN hwi) {
  std::unique_lock<std::mutex> hold(layer_lock);
  Device *d;
  if (MMRESULT rc = check_handle(hwi, &d)) return rc;
  if (d->inherited) return MMSYSERR_NODRIVER;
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
  if (!run_command(d, Command::stop, hold)) deliver_here(d, take_returned(d, false), 0, hold);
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
  d->hold_front = late_reset_ms.load() > 0 && d->running && !d->late;
  if (!run_command(d, Command::reset, hold)) {
    d->hold_front = false; // given up: no thread would hand it back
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
    if (d->late) {
      mark_done(d->late, d->late_bytes);
      back.push_back(d->late);
      d->late = nullptr;
    }
    deliver_here(d, back, WIM_CLOSE, hold);
    --devices_alive;
    return MMSYSERR_NOERROR;
  }
  --devices_alive;
  hold.unlock();
  d->thread.join();
  close(d->wake_fd);
  delete d;
  return MMSYSERR_NOERROR;
}

void sonvel_wavein_late_reset(unsigned delay_ms) { late_reset_ms = delay_ms; }

unsigned sonvel_wavein_openings_pending(void) {
  std::lock_guard<std::mutex> hold(layer_lock);
  return openings_pending;
}

// The process heap: a fixed handle over malloc.
HANDLE WINAPI GetProcessHeap(void) {
  static int process_heap;
  return &process_heap;
}

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (hHeap != GetProcessHeap()) return nullptr;
  const size_t bytes = dwBytes ? dwBytes : 1;
  return (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes) : std::malloc(bytes);
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
  (void)dwFlags;
  if (hHeap != GetProcessHeap()) return FALSE;
  std::free(lpMem);
  return TRUE;
}

} // extern "C"
