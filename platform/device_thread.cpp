// A device's callback thread: it answers the application's commands, takes what the PCM holds
// into the layer's own ring, fills the queued buffers from there and delivers the callbacks.
//
// It never makes an ALSA call that waits for the sound server: the PulseAudio client library
// deadlocks when its connection drops while the plugin holds a partly read fragment, so the
// thread takes everything the PCM holds each time it wakes, and the calls that do wait (drop,
// prepare, start, reopen, close) are jobs for the service thread.  While a job is posted the
// PCM is the service's, and this thread only answers commands.
//
// A PCM that dies (the server killed or restarted) is closed and `default` opened again at a
// bounded pace while the device is started, into the same buffers.  An -EPIPE after frames
// came is an overrun (frames lost, the stream goes on: prepared and started again at once);
// one before any frame came means the stream is dead (the pipewire plugin reports a dead
// connection that way) and is treated like a dead PCM.
#include "layer.h"
#include "ring.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace sonvel_platform {

namespace {

thread_local const Device *delivering = nullptr;

// Where the PCM stands, as the callback thread sees it.
enum class Pcm {
  halted,    // dropped (or never started)
  streaming, // started: frames come
  busy,      // a job is posted: the PCM is the service's
  dead,      // closed or broken: to be opened again
};

// The callback thread's own state.
struct Reader {
  Device *d = nullptr;
  snd_pcm_t *pcm = nullptr; // while not busy
  bool running = false;     // as the device was at the last look at the commands
  Pcm state = Pcm::halted;
  std::shared_ptr<Job> job;  // posted, while busy
  uint64_t epoch = 0;        // starts seen; a start wants a stream begun after it
  uint64_t pcm_epoch = 0;    // the epoch the stream was begun in
  uint64_t job_epoch = 0;    // the epoch of the posted job
  uint64_t frames_since_start = 0;
  int64_t next_open_ms = 0;  // a dead PCM: not opened again before
  bool config_fresh = false; // loaded afresh in this outage
  snd_pcm_uframes_t need = 0;   // frames the front buffer still needs, beyond the ring
  Ring ring;
  snd_pcm_uframes_t period = 0; // the PCM's period
  std::vector<pollfd> fds;      // the eventfd, then the PCM's descriptors
  int pcm_fds = -1;             // how many; -1: to be counted
  bool woke_readable = false;   // the last wait ended with the PCM readable
  unsigned fruitless_wakes = 0; // the PCM woke the thread with nothing to take
  // The PCM's descriptor stays readable with nothing to read: the pulse plugin leaves it so
  // after a drop and a prepare until sound comes.  Until frames come again the thread then
  // looks at the PCM on a timer instead of polling it: a period first, then less and less
  // often, down to once every `stale_wait_max_ms`.
  bool stale = false;
  int stale_wait_ms = 0; // the next wait while stale
  std::vector<WAVEHDR *> full; // buffers to hand back
};

// Marks the entry into an ALSA call made on the callback thread.
void enter_alsa(Device *d) { d->in_alsa_since = now_ms(); }

// Marks the return; false when the device was given up meanwhile: the thread must then
// touch nothing and end.
bool leave_alsa(Device *d) { return d->in_alsa_since.exchange(0) != given_up_mark; }

void become_dead(Reader &r) {
  r.state = Pcm::dead;
  r.next_open_ms = now_ms() + reopen_pace_ms;
}

// Takes the PCM back once the service has done its job.
void collect(Reader &r) {
  if (r.state != Pcm::busy || !job_done(r.job)) return;
  // Done: the service touches the job no more.
  const Job &job = *r.job;
  r.pcm = job.pcm;
  if (job.kind == JobKind::reopen && job.rc == 0) r.period = job.setup.period_frames;
  if (job.rc < 0) {
    become_dead(r);
  } else if (job.kind == JobKind::halt) {
    r.state = Pcm::halted;
  } else {
    r.state = Pcm::streaming;
    r.pcm_epoch = r.job_epoch;
    r.frames_since_start = 0;
    r.config_fresh = false;
  }
  r.job.reset();
}

// Hands the PCM to the service for a job.
void post(Reader &r, JobKind kind) {
  auto job = std::make_shared<Job>();
  job->kind = kind;
  job->input = r.d->input;
  job->format = r.d->format;
  job->wake_fd = r.d->wake_fd;
  job->pcm = r.pcm;
  job->fresh_config = kind == JobKind::reopen && !r.config_fresh;
  if (job->fresh_config) r.config_fresh = true;
  r.pcm = nullptr;
  r.state = Pcm::busy;
  r.job = job;
  r.job_epoch = r.epoch;
  r.pcm_fds = -1; // a prepare or a new PCM may bring new descriptors
  r.stale = false;
  r.stale_wait_ms = 0;
  r.fruitless_wakes = 0;
  if (!post_job(job)) {
    // No service thread could be had: the job is done here.
    run_job_here(*job);
    job->done = true;
    collect(r);
  }
}

// Gives the PCM the job that brings it where the device wants it: streaming, begun after
// the last start, while running; halted otherwise.
void steer(Reader &r, bool running) {
  collect(r);
  switch (r.state) {
  case Pcm::busy:
    break;
  case Pcm::halted:
    if (running) post(r, JobKind::restart);
    break;
  case Pcm::streaming:
    if (!running)
      post(r, JobKind::halt);
    else if (r.pcm_epoch != r.epoch)
      post(r, JobKind::restart);
    break;
  case Pcm::dead:
    if (running && now_ms() >= r.next_open_ms) post(r, JobKind::reopen);
    break;
  }
}

// The PCM failed: an overrun is recovered at once, a dead stream opened again later.
void pcm_failed(Reader &r, long err) {
  if ((err == -EPIPE || err == -ESTRPIPE) && r.frames_since_start > 0) {
    post(r, JobKind::restart); // frames were lost, the stream goes on
    return;
  }
  become_dead(r);
}

// Closes the PCM through the service, waiting `close_bound_ms` at most: a close the server
// is slower to answer is the service's to finish.
void close_pcm(Reader &r) {
  if (r.state == Pcm::busy) {
    if (!close_after_job(r.job)) {
      // The job's end closes the PCM.
      if (!wait_job(r.job, close_bound_ms)) give_up_job(r.job);
      r.job.reset();
      return;
    }
    r.pcm = r.job->pcm;
    r.job.reset();
  }
  if (!r.pcm) return;
  auto job = std::make_shared<Job>();
  job->kind = JobKind::close;
  job->pcm = r.pcm;
  r.pcm = nullptr;
  const int rc = run_job(job, close_bound_ms);
  if (rc < 0 && rc != -ETIMEDOUT) snd_pcm_close(job->pcm); // never posted
}


// Step 1: takes the application's command, if one waits, and does it.  False when the
// device closed.
bool take_commands(Reader &r) {
  Device *d = r.d;
#ifdef SONVEL_WAVEIN_TEST_HOOKS
  deliver_late(d);
#endif
  Taken taken = take_command(d, r.ring);
  if (taken.abandoned) return false;
  const Command command = taken.command;
  const bool running = r.running = taken.running;
  if (taken.started) {
    ++r.epoch; // fresh sound: what the PCM held from before goes
    r.next_open_ms = 0;
  }
  if (command != Command::close) steer(r, running);
  if (command == Command::none && taken.back.empty()) return true;
  if (command == Command::start) {
    // Sound that comes after the start returns is recorded, when the server answers in time:
    // a halt still under way is followed by the restart, and that one is waited for too.
    const int64_t deadline = now_ms() + start_wait_ms;
    while (r.state == Pcm::busy) {
      if (!wait_job(r.job, int(deadline - now_ms()))) break;
      steer(r, running);
    }
  }

  for (WAVEHDR *h : taken.back)
    deliver(d, WIM_DATA, h);
  if (command == Command::close) {
    close_pcm(r);
    deliver(d, WIM_CLOSE, nullptr);
  }
  if (command != Command::none) command_done(d, taken.seq);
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
    r.stale = false;
    r.stale_wait_ms = 0;
  } else if (r.woke_readable && ++r.fruitless_wakes > 2) {
    r.stale = true; // readable, yet nothing there for several wake-ups
  }
  r.woke_readable = false;
  if (err < 0) pcm_failed(r, err);
  return true;
}

// Step 3: fills the queued buffers from the ring and hands back those that are full, and
// notes how many frames the front buffer still needs.
void hand_back_full(Reader &r) { r.need = fill_buffers(r.d, r.ring, r.full, r.period); }

int frames_to_ms(snd_pcm_uframes_t frames, DWORD rate) {
  return int(std::max<uint64_t>(1, (uint64_t(frames) * 1000 + rate - 1) / rate));
}

// Step 4: waits for frames (while the PCM streams), a command, the service's answer, the time
// to open a dead PCM again, or (while streaming) the bound.  False when the device was given
// up.
bool wait_for_work(Reader &r) {
  Device *d = r.d;
  const bool streaming = r.state == Pcm::streaming && r.pcm_epoch == r.epoch;
  const bool with_pcm = streaming && !r.stale;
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
  // Halted, or busy with a job, the thread waits with no timer: commands and the service's
  // answer wake it through the eventfd.
  int timeout = streaming ? poll_bound_ms : -1;
  // The plugins wake the thread a period after the last read, whatever the threshold: a
  // buffer that needs less than that (frames of the last read are in the ring) is completed
  // on time by looking again when its frames are due.
  if (with_pcm && r.need < r.period) timeout = frames_to_ms(r.need, d->format.nSamplesPerSec);
  if (streaming && r.stale) {
    const int period_ms = frames_to_ms(r.period, d->format.nSamplesPerSec);
    timeout = r.stale_wait_ms = std::clamp(r.stale_wait_ms * 2, period_ms, stale_wait_max_ms);
  }
  if (r.state == Pcm::dead && r.running)
    timeout = int(std::clamp<int64_t>(r.next_open_ms - now_ms(), 0, poll_bound_ms));
#ifdef SONVEL_WAVEIN_TEST_HOOKS
  if (timeout < 0) {
    std::lock_guard<std::mutex> hold(layer_lock);
    if (d->late) timeout = poll_bound_ms; // a late buffer is looked at on a timer
  }
#endif
  const int ready = poll(r.fds.data(), count, timeout);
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

} // namespace

#ifdef SONVEL_WAVEIN_TEST_HOOKS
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
#endif

Taken take_command(Device *d, Ring &ring) {
  Taken t;
  std::lock_guard<std::mutex> hold(layer_lock);
  if (d->abandoned) {
    t.abandoned = true;
    return t;
  }
  t.command = d->command;
  t.seq = d->command_seq;
  switch (t.command) {
  case Command::start:
    if (!d->running) {
      d->running = true;
      t.started = true;
      ring.clear(); // fresh sound: what the ring held from before goes
    }
    break;
  case Command::stop:
  case Command::reset:
    d->running = false;
    ring.clear();
    t.back = take_returned(d, t.command == Command::reset);
    if (t.command == Command::stop) {
      d->command = Command::none;
      d->done_seq = t.seq;
    }
    break;
  case Command::close:
  case Command::none:
    break;
  }
  if (!d->stopped.empty()) { // taken by a stop whose command a start replaced
    t.back.insert(t.back.begin(), d->stopped.begin(), d->stopped.end());
    d->stopped.clear();
  }
  t.running = d->running;
  return t;
}

void command_done(Device *d, uint64_t seq) {
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    if (d->command_seq == seq) d->command = Command::none;
    d->done_seq = std::max(d->done_seq, seq);
  }
  d->changed.notify_all();
}

size_t fill_buffers(Device *d, Ring &ring, std::vector<WAVEHDR *> &full, size_t none_waiting) {
  size_t need = none_waiting;
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    while (d->running && !d->queue.empty()) {
      WAVEHDR *front = d->queue.front();
      const DWORD size = front->dwBufferLength / d->frame_bytes * d->frame_bytes;
      const size_t frames =
          ring.take(reinterpret_cast<uint8_t *>(front->lpData) + d->front_bytes,
                    (size - d->front_bytes) / d->frame_bytes);
      d->front_bytes += DWORD(frames * d->frame_bytes);
      if (d->front_bytes < size) {
        need = (size - d->front_bytes) / d->frame_bytes;
        break;
      }
      mark_done(front, size);
      d->queue.pop_front();
      d->front_bytes = 0;
      full.push_back(front);
    }
  }
  for (WAVEHDR *h : full)
    deliver(d, WIM_DATA, h);
  full.clear();
  return need;
}

void deliver(Device *d, UINT message, WAVEHDR *header) {
  const Device *outer = delivering;
  delivering = d;
  // A start waits for a callback under way within a bound only: it may wait for the caller.
  if (message == WIM_DATA) {
    std::lock_guard<std::mutex> hold(layer_lock);
    d->delivering_since = now_ms();
  }
  d->proc(d->handle, message, d->instance, reinterpret_cast<DWORD_PTR>(header), 0);
  if (message == WIM_DATA) {
    std::lock_guard<std::mutex> hold(layer_lock);
    d->delivering_since = 0;
  }
  delivering = outer;
}

bool on_callback_thread(const Device *d) {
  return delivering == d || std::this_thread::get_id() == d->thread_id;
}

void wake(int fd) {
  const uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n; // a full counter already wakes the thread
}

void announce_open(Device *d) {
  deliver(d, WIM_OPEN, nullptr);
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    d->opened = true;
  }
  d->changed.notify_all();
}

void callback_thread(Device *d) {
  quiet_alsa_on_this_thread();
  Reader r;
  r.d = d;
  r.pcm = d->pcm;
  r.period = d->setup.period_frames;
  r.ring.reset(std::max(d->setup.ring_frames, d->setup.period_frames), d->frame_bytes);
  r.fds.resize(1 + size_t(std::max(d->setup.poll_count, 1)));

  announce_open(d);
  for (;;) {
    if (!take_commands(r)) break; // closed, or given up
    if (!fill_from_device(r)) break;
    hand_back_full(r);
    if (!wait_for_work(r)) break;
  }
  // Given up: whatever the PCM was doing, the service closes it.
  bool abandoned;
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    abandoned = d->abandoned;
  }
  if (abandoned) {
    if (r.state == Pcm::busy) {
      if (!close_after_job(r.job)) give_up_job(r.job);
      else if (r.job->pcm) snd_pcm_close(r.job->pcm);
    } else if (r.pcm) {
      snd_pcm_close(r.pcm);
    }
  }
}

} // namespace sonvel_platform
