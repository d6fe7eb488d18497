// The wave-input calls over ALSA's default capture device, and the process heap.
//
// Each open device has a nonblocking snd_pcm_t, a callback thread and a PCM worker.  The
// application's calls set state under `layer_lock` and wake the callback thread through an
// eventfd; stop, reset and close then wait until it has done the work, callbacks included.
//
// The callback thread never makes an ALSA call that waits for the sound server.  Each time
// the PCM wakes it, it takes everything the PCM holds into a ring of its own and fills the
// caller's buffers from there: the PulseAudio client library deadlocks when its connection
// drops while the plugin holds a partly read fragment, so the plugin is never left holding
// one.  The calls that do wait for the server (drop, prepare, start, open, close) are jobs
// for the PCM worker; while it does one, the PCM is the worker's and the callback thread only
// answers commands.  So no command of the application waits for the server: a stop hands its
// buffers back at once and the drop completes whenever the server answers.
//
// A PCM that dies (the server killed or restarted) is closed and `default` opened again at a
// bounded pace while the device is started, into the same buffers.  An -EPIPE after frames
// came is an overrun (frames lost, the stream goes on: prepared and started again at once);
// one before any frame came means the stream is dead (the pipewire plugin reports a dead
// connection that way) and is treated like a dead PCM.
//
// Should a call on the callback thread still block inside ALSA for longer than
// `alsa_stuck_bound_ms`, a waiting call gives the device up: it finishes the command on its
// own thread, and the stuck thread, should it ever return, touches nothing and ends; such a
// device leaks its PCM, its threads and its record.  A worker still waiting for a frozen
// server when the device closes is left to finish on its own: it then closes the PCM and
// ends, and until then holds the PCM, its thread and a small record.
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
constexpr int alsa_stuck_bound_ms = 200;    // a call on the callback thread longer: gave up
constexpr int command_recheck_ms = 20;      // how often a waiting call looks for that
constexpr int worker_close_bound_ms = 100;  // a close waits this long for the PCM worker
constexpr int reopen_pace_ms = 200;         // a dead PCM: open `default` again this often
constexpr int start_wait_ms = 150;          // a start waits this long for the PCM to start
constexpr unsigned ring_ms = 500;           // ALSA ring, and the layer's own ring
constexpr unsigned period_frames_44k = 256; // wake-up granularity at 44.1 kHz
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

// What the PCM worker does with the PCM.
enum class Job {
  none,
  restart, // drop, prepare, start: fresh sound from now on
  halt,    // drop
  reopen,  // close the dead PCM, open `default` again, set it up and start it
};

// The PCM worker's mailbox.  Shared by the callback thread and the worker, which outlives
// the device when the server never answers a job.
struct Worker {
  std::mutex lock; // guards every field below
  std::condition_variable changed;
  Job job = Job::none; // posted by the callback thread; the worker clears it when done
  bool fresh_config = false; // a reopen frees ALSA's configuration cache first
  bool quit = false;   // the device closes: the worker closes the PCM and ends
  bool ended = false;
  int result = 0;          // of the last job: a negative ALSA code on failure
  snd_pcm_t *pcm = nullptr; // the worker's while a job is posted, else the callback thread's
  snd_pcm_uframes_t period_frames = 0; // of `pcm`, after a reopen
  int wake_fd = -1;        // the callback thread's eventfd, written only while !quit
  WAVEFORMATEX format{};   // for a reopen
};

struct Device {
  // Fixed from open to close.
  HWAVEIN handle = nullptr;
  snd_pcm_t *pcm = nullptr; // handed to the PCM worker's mailbox when the thread starts
  WAVEINPROC proc = nullptr;
  DWORD_PTR instance = 0;
  WAVEFORMATEX format{};
  unsigned frame_bytes = 0;
  snd_pcm_uframes_t ring_frames = 0;
  snd_pcm_uframes_t period_frames = 0; // the PCM wakes the thread once this many wait
  int wake_fd = -1;
  int poll_count = 0; // the PCM's poll descriptors
  std::thread thread;
  std::thread::id thread_id;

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

void wake(int fd) {
  const uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n; // a full counter already wakes the thread
}

void wake(Device *d) { wake(d->wake_fd); }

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

int configure(snd_pcm_t *pcm, LPCWAVEFORMATEX f, snd_pcm_uframes_t *ring,
              snd_pcm_uframes_t *period_out);

// ---------------------------------------------------------------- the PCM worker

// Opens `default` again and sets it up for `format`; a negative ALSA code on failure.
// ALSA caches its configuration and its plugins, so a server that came back elsewhere may be
// seen only once the cache is freed (`fresh_config`), which is safe while no other device
// uses it.  Each free and reload of a plugin costs some memory for good (about 17 kB for the
// pipewire plugin), so it is done once an outage, not on every try.
int reopen(snd_pcm_t **pcm, const WAVEFORMATEX &format, snd_pcm_uframes_t *period,
           bool fresh_config) {
  if (*pcm) snd_pcm_close(*pcm);
  *pcm = nullptr;
  if (fresh_config) {
    std::lock_guard<std::mutex> hold(layer_lock);
    if (devices_alive == 1) snd_config_update_free_global();
  }
  snd_pcm_t *fresh = nullptr;
  int rc = snd_pcm_open(&fresh, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) return rc;
  snd_pcm_uframes_t ring = 0;
  if ((rc = configure(fresh, &format, &ring, period)) < 0 || (rc = snd_pcm_start(fresh)) < 0) {
    snd_pcm_close(fresh);
    return rc;
  }
  *pcm = fresh;
  return 0;
}

// Does one job on `pcm`; a negative ALSA code on failure.  Runs on the PCM worker (or on
// the callback thread when the worker could not be started).
int do_job(Job job, snd_pcm_t **pcm, const WAVEFORMATEX &format, snd_pcm_uframes_t *period,
           bool fresh_config) {
  switch (job) {
  case Job::restart: {
    snd_pcm_drop(*pcm);
    const int rc = snd_pcm_prepare(*pcm);
    return rc < 0 ? rc : snd_pcm_start(*pcm);
  }
  case Job::halt:
    return snd_pcm_drop(*pcm);
  case Job::reopen:
    return reopen(pcm, format, period, fresh_config);
  case Job::none:
    break;
  }
  return 0;
}

// Does the jobs posted, one at a time, until the device closes; then closes the PCM.
// Runs on the device's PCM worker.
void worker_thread(std::shared_ptr<Worker> w) {
  std::unique_lock<std::mutex> hold(w->lock);
  for (;;) {
    w->changed.wait(hold, [&] { return w->job != Job::none || w->quit; });
    if (w->quit) break;
    snd_pcm_t *pcm = w->pcm;
    const Job job = w->job;
    snd_pcm_uframes_t period = w->period_frames;
    const bool fresh_config = w->fresh_config;
    hold.unlock();
    const int rc = do_job(job, &pcm, w->format, &period, fresh_config);
    hold.lock();
    w->pcm = pcm;
    w->period_frames = period;
    w->result = rc;
    w->job = Job::none;
    if (!w->quit) wake(w->wake_fd);
    w->changed.notify_all();
  }
  snd_pcm_t *pcm = w->pcm;
  w->pcm = nullptr;
  hold.unlock();
  if (pcm) snd_pcm_close(pcm);
  hold.lock();
  w->ended = true;
  w->changed.notify_all();
}

// ---------------------------------------------------------------- the callback thread

// Frames taken from the PCM that wait for a buffer, oldest first.  When it is full the
// oldest frames make room (they are lost, as in an overrun).
struct Ring {
  std::vector<uint8_t> bytes;
  size_t frame_bytes = 0, capacity = 0; // capacity in frames
  size_t head = 0, count = 0;           // oldest frame, frames held

  void clear() { head = count = 0; }
  // Room for up to `want` frames after the newest, in one run; frees the oldest if needed.
  uint8_t *room(size_t want, size_t *run) {
    want = std::min(want, capacity);
    if (capacity - count < want) {
      const size_t drop = want - (capacity - count);
      head = (head + drop) % capacity;
      count -= drop;
    }
    const size_t tail = (head + count) % capacity;
    *run = std::min(want, capacity - tail);
    return bytes.data() + tail * frame_bytes;
  }
  void added(size_t frames) { count += frames; }
  // Moves up to `frames` of the oldest frames to `out`; the number moved.
  size_t take(uint8_t *out, size_t frames) {
    frames = std::min(frames, count);
    const size_t first = std::min(frames, capacity - head);
    std::memcpy(out, bytes.data() + head * frame_bytes, first * frame_bytes);
    std::memcpy(out + first * frame_bytes, bytes.data(), (frames - first) * frame_bytes);
    head = (head + frames) % capacity;
    count -= frames;
    return frames;
  }
};

// Where the PCM stands, as the callback thread sees it.
enum class Pcm {
  halted,    // dropped (or never started)
  streaming, // started: frames come
  busy,      // a job is posted: the PCM is the worker's
  dead,      // closed or broken: to be opened again
};

// The callback thread's own state.  Runs on the device's callback thread.
struct Reader {
  Device *d;
  std::shared_ptr<Worker> worker;
  std::thread worker_thread; // not joinable: jobs are done on the callback thread itself
  snd_pcm_t *pcm = nullptr;  // while not busy
  bool running = false;      // as the device was at the last look at the commands
  Pcm state = Pcm::halted;
  Job job = Job::none;          // posted, while busy
  uint64_t epoch = 0;           // starts seen; a start wants a stream begun after it
  uint64_t pcm_epoch = 0;       // the epoch the stream was begun in
  uint64_t job_epoch = 0;       // the epoch of the posted job
  uint64_t frames_since_start = 0;
  int64_t next_open_ms = 0;     // a dead PCM: not opened again before
  bool config_freed = false;    // in this outage
  snd_pcm_uframes_t need = 0;      // frames the front buffer still needs, beyond the ring
  Ring ring;
  snd_pcm_uframes_t period = 0;    // the PCM's period
  std::vector<pollfd> fds;         // the eventfd, then the PCM's descriptors
  int pcm_fds = -1;                // how many; -1: to be counted
  bool woke_readable = false;      // the last wait ended with the PCM readable
  unsigned fruitless_wakes = 0;    // the PCM woke the thread with nothing to take
  // The PCM's descriptor stays readable with nothing to read: the pulse plugin leaves it so
  // after a drop and a prepare until sound comes.  Polling it would spin, so the next wait
  // leaves it out and looks at the ring again after `stale_wait_ms`.
  bool stale = false;
  std::vector<WAVEHDR *> full; // buffers to hand back

  Reader() = default;
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  // A device given up: the worker closes what it holds and ends on its own.
  ~Reader() {
    if (!worker_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(worker->lock);
      worker->quit = true;
    }
    worker->changed.notify_all();
    worker_thread.detach();
  }
};

// Marks the entry into an ALSA call made on the callback thread.
void enter_alsa(Device *d) { d->in_alsa_since = now_ms(); }

// Marks the return; false when the device was given up meanwhile: the thread must then
// touch nothing and end.
bool leave_alsa(Device *d) {
  std::lock_guard<std::mutex> hold(layer_lock);
  d->in_alsa_since = 0;
  return !d->abandoned;
}

// Hands the PCM to the worker for `job`.
void post(Reader &r, Job job) {
  r.state = Pcm::busy;
  r.job = job;
  r.job_epoch = r.epoch;
  r.pcm_fds = -1; // a prepare or a new PCM may bring new descriptors
  r.stale = false;
  r.fruitless_wakes = 0;
  const bool fresh_config = job == Job::reopen && !r.config_freed;
  if (fresh_config) r.config_freed = true;
  if (!r.worker_thread.joinable()) { // no worker: do it here
    snd_pcm_uframes_t period = r.period;
    r.worker->result = do_job(job, &r.pcm, r.d->format, &period, fresh_config);
    r.worker->period_frames = period;
    return;
  }
  std::lock_guard<std::mutex> hold(r.worker->lock);
  r.worker->pcm = r.pcm;
  r.worker->job = job;
  r.worker->fresh_config = fresh_config;
  r.pcm = nullptr;
  r.worker->changed.notify_all();
}

// Takes the PCM back once the worker has done its job.
void collect(Reader &r) {
  if (r.state != Pcm::busy) return;
  int result;
  {
    std::lock_guard<std::mutex> hold(r.worker->lock);
    if (r.worker->job != Job::none) return;
    if (r.worker_thread.joinable()) r.pcm = r.worker->pcm;
    r.worker->pcm = nullptr;
    result = r.worker->result;
    if (r.job == Job::reopen && result == 0) r.period = r.worker->period_frames;
  }
  if (result < 0) {
    r.state = Pcm::dead;
    r.next_open_ms = now_ms() + reopen_pace_ms;
  } else if (r.job == Job::halt) {
    r.state = Pcm::halted;
  } else {
    r.state = Pcm::streaming;
    r.pcm_epoch = r.job_epoch;
    r.frames_since_start = 0;
    r.config_freed = false;
  }
  r.job = Job::none;
}

// Gives the PCM the job that brings it where the device wants it: streaming, begun after
// the last start, while running; halted otherwise.
void steer(Reader &r, bool running) {
  collect(r);
  switch (r.state) {
  case Pcm::busy:
    break;
  case Pcm::halted:
    if (running) post(r, Job::restart);
    break;
  case Pcm::streaming:
    if (!running)
      post(r, Job::halt);
    else if (r.pcm_epoch != r.epoch)
      post(r, Job::restart);
    break;
  case Pcm::dead:
    if (running && now_ms() >= r.next_open_ms) post(r, Job::reopen);
    break;
  }
}

// The PCM failed: an overrun is recovered at once, a dead stream opened again later.
void pcm_failed(Reader &r, long err) {
  if ((err == -EPIPE || err == -ESTRPIPE) && r.frames_since_start > 0) {
    post(r, Job::restart); // frames were lost, the stream goes on
    return;
  }
  r.state = Pcm::dead;
  r.next_open_ms = now_ms() + reopen_pace_ms;
}

// Ends the PCM worker, which then closes the PCM, and waits `worker_close_bound_ms` at most
// for it: a worker still waiting for a frozen server finishes on its own.
void close_pcm(Reader &r) {
  if (!r.worker_thread.joinable()) {
    if (r.pcm) snd_pcm_close(r.pcm);
    r.pcm = nullptr;
    return;
  }
  bool ended;
  {
    std::unique_lock<std::mutex> hold(r.worker->lock);
    if (r.state != Pcm::busy) r.worker->pcm = r.pcm; // else the worker has it
    r.pcm = nullptr;
    r.worker->quit = true;
    r.worker->changed.notify_all();
    ended = r.worker->changed.wait_for(hold, std::chrono::milliseconds(worker_close_bound_ms),
                                       [&] { return r.worker->ended; });
  }
  if (ended)
    r.worker_thread.join();
  else
    r.worker_thread.detach();
}

// Step 1: takes the application's command, if one waits, and does it.  False when the
// device closed.
bool take_commands(Reader &r) {
  Device *d = r.d;
  deliver_late(d);
  Command command;
  uint64_t seq;
  bool running;
  std::vector<WAVEHDR *> back;
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    if (d->abandoned) return false;
    command = d->command;
    seq = d->command_seq;
    switch (command) {
    case Command::start:
      if (!d->running) {
        d->running = true;
        ++r.epoch; // fresh sound: what the PCM and the ring held from before goes
        r.ring.clear();
        r.next_open_ms = 0;
      }
      break;
    case Command::stop:
    case Command::reset:
      d->running = false;
      r.ring.clear();
      back = take_returned(d, command == Command::reset);
      break;
    case Command::close:
    case Command::none:
      break;
    }
    running = r.running = d->running;
  }
  if (command != Command::close) steer(r, running);
  if (command == Command::none) return true;
  if (command == Command::start && r.state == Pcm::busy) {
    // Sound that comes after the start returns is recorded, when the server answers in time.
    {
      std::unique_lock<std::mutex> hold(r.worker->lock);
      r.worker->changed.wait_for(hold, std::chrono::milliseconds(start_wait_ms),
                                 [&] { return r.worker->job == Job::none; });
    }
    steer(r, running);
  }

  for (WAVEHDR *h : back)
    deliver(d, WIM_DATA, h);
  if (command == Command::close) {
    close_pcm(r);
    deliver(d, WIM_CLOSE, nullptr);
  }
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    d->command = Command::none;
    d->done_seq = seq;
  }
  d->changed.notify_all();
  return command != Command::close;
}

// Step 2: takes everything the PCM holds into the ring.  False when the device was given up.
bool fill_from_device(Reader &r) {
  if (r.state != Pcm::streaming || r.pcm_epoch != r.epoch) return true;
  Device *d = r.d;
  long err = 0;
  size_t got = 0;
  enter_alsa(d);
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(r.pcm);
  if (avail < 0) err = avail;
  size_t left = avail > 0 ? size_t(avail) : 0;
  while (left > 0) {
    size_t run;
    uint8_t *to = r.ring.room(left, &run);
    const snd_pcm_sframes_t n = snd_pcm_readi(r.pcm, to, run);
    if (n < 0) {
      if (n != -EAGAIN) err = n;
      break;
    }
    r.ring.added(size_t(n));
    got += size_t(n);
    left -= std::min(left, size_t(n));
    if (size_t(n) < run) break;
  }
  if (!leave_alsa(d)) return false;
  r.frames_since_start += got;
  if (got > 0) {
    r.fruitless_wakes = 0;
  } else if (r.woke_readable && ++r.fruitless_wakes > 2) {
    r.stale = true; // readable, yet nothing there for several wake-ups
  }
  r.woke_readable = false;
  if (err < 0) pcm_failed(r, err);
  return true;
}

// Step 3: fills the queued buffers from the ring and hands back those that are full, and
// notes how many frames the front buffer still needs.
void hand_back_full(Reader &r) {
  Device *d = r.d;
  snd_pcm_uframes_t need = r.period;
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    while (d->running && !d->queue.empty()) {
      WAVEHDR *front = d->queue.front();
      const DWORD size = front->dwBufferLength / d->frame_bytes * d->frame_bytes;
      const size_t frames =
          r.ring.take(reinterpret_cast<uint8_t *>(front->lpData) + d->front_bytes,
                      (size - d->front_bytes) / d->frame_bytes);
      d->front_bytes += DWORD(frames * d->frame_bytes);
      if (d->front_bytes < size) {
        need = (size - d->front_bytes) / d->frame_bytes;
        break;
      }
      mark_done(front, size);
      d->queue.pop_front();
      d->front_bytes = 0;
      r.full.push_back(front);
    }
  }
  for (WAVEHDR *h : r.full)
    deliver(d, WIM_DATA, h);
  r.full.clear();

  r.need = need;
}

// Step 4: waits for frames (while the PCM streams), a command, the worker's answer, the time
// to open a dead PCM again, or the bound.  False when the device was given up.
bool wait_for_work(Reader &r) {
  Device *d = r.d;
  const bool with_pcm = r.state == Pcm::streaming && r.pcm_epoch == r.epoch && !r.stale;
  nfds_t count = 1;
  if (with_pcm) {
    // Asked before every wait: the plugins rearm their descriptor there (the pipewire
    // plugin leaves it readable after a read until then).
    enter_alsa(d);
    if (r.pcm_fds < 0) {
      const int n = snd_pcm_poll_descriptors_count(r.pcm);
      r.fds.resize(size_t(std::max(n, 0)) + 1);
    }
    r.pcm_fds = std::max(0, snd_pcm_poll_descriptors(r.pcm, r.fds.data() + 1,
                                                     unsigned(r.fds.size() - 1)));
    if (!leave_alsa(d)) return false;
    count += nfds_t(r.pcm_fds);
  }
  r.fds[0] = pollfd{d->wake_fd, POLLIN, 0};
  int timeout = r.stale ? stale_wait_ms : poll_bound_ms;
  // The plugins wake the thread a period after the last read, whatever the threshold: a
  // buffer that needs less than that (frames of the last read are in the ring) is completed
  // on time by looking again when its frames are due.
  if (with_pcm && r.need < r.period)
    timeout = int(std::max<uint64_t>(1, (uint64_t(r.need) * 1000 + d->format.nSamplesPerSec - 1) /
                                            d->format.nSamplesPerSec));
  if (r.state == Pcm::dead && r.running)
    timeout = int(std::clamp<int64_t>(r.next_open_ms - now_ms(), 0, poll_bound_ms));
  const int ready = poll(r.fds.data(), count, timeout);
  r.stale = false;
  if (r.fds[0].revents & POLLIN) {
    uint64_t value;
    ssize_t n = read(d->wake_fd, &value, sizeof value);
    (void)n; // nonblocking: the counter is reset or was already
  }
  if (!with_pcm || ready <= 0 ||
      std::none_of(r.fds.begin() + 1, r.fds.begin() + nfds_t(count),
                   [](const pollfd &p) { return p.revents != 0; }))
    return true;
  // The plugins need revents read back to rearm their descriptor.
  unsigned short revents = 0;
  enter_alsa(d);
  const int rc = snd_pcm_poll_descriptors_revents(r.pcm, r.fds.data() + 1, unsigned(count - 1),
                                                  &revents);
  if (!leave_alsa(d)) return false;
  if (rc < 0 || (revents & (POLLERR | POLLNVAL))) {
    pcm_failed(r, -EIO);
  } else if (revents & POLLIN) {
    r.woke_readable = true;
  } else {
    r.stale = true; // readable with nothing to read
  }
  return true;
}

// Runs on the device's callback thread.
void callback_thread(Device *d) {
  Reader r;
  r.d = d;
  r.pcm = d->pcm;
  r.period = d->period_frames;
  r.ring.frame_bytes = d->frame_bytes;
  r.ring.capacity = std::max<size_t>(d->ring_frames, d->period_frames);
  r.ring.bytes.resize(r.ring.capacity * d->frame_bytes);
  r.fds.resize(1 + size_t(std::max(d->poll_count, 1)));
  r.worker = std::make_shared<Worker>();
  r.worker->wake_fd = d->wake_fd;
  r.worker->format = d->format;
  r.worker->period_frames = d->period_frames;
  try {
    r.worker_thread = std::thread(worker_thread, r.worker);
  } catch (const std::system_error &) {
    // No worker: the jobs are done on this thread.
  }

  deliver(d, WIM_OPEN, nullptr);
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    d->opened = true;
  }
  d->changed.notify_all();
  for (;;) {
    if (!take_commands(r)) return; // closed, or given up
    if (!fill_from_device(r)) return;
    hand_back_full(r);
    if (!wait_for_work(r)) return;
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
  d->format = *pwfx;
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
