// The layer's ALSA source: a capture PCM opened and set up on the service thread, and what a
// device's callback thread does with it: it takes what the PCM holds into the layer's own ring
// and keeps the PCM where the device's commands want it.
//
// The callback thread never makes an ALSA call that waits for the sound server: the PulseAudio
// client library deadlocks when its connection drops while the plugin holds a partly read fragment,
// so the thread takes everything the PCM holds each time it wakes, and the calls that do wait
// (drop, prepare, start, reopen, close) are jobs for the service thread.  While a job is posted the
// PCM is the service's, and this thread only answers commands.
//
// A PCM that dies (the server killed or restarted) is closed and `default` opened again at a
// bounded pace while the device is started, into the same buffers.  An -EPIPE after frames came is
// an overrun (frames lost, the stream goes on: prepared and started again at once); one before any
// frame came means the stream is dead (the pipewire plugin reports a dead connection that way) and
// is treated like a dead PCM.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "layer.h"
#include "ring.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace sonvel_platform {

namespace {

// Where the PCM stands, as the callback thread sees it.
enum class Pcm {
  halted,    // dropped (or never started)
  streaming, // started: frames come
  busy,      // a job is posted: the PCM is the service's
  dead,      // closed or broken: to be opened again
};

constexpr int64_t given_up_mark = -1; // see Reader::in_alsa_since
constexpr int settle_bound_ms = 200;  // the longest a settle lasts

// A device's PCM, and the callback thread's own state.  Made by the open, the callback
// thread's from its start.
struct Reader {
  Device *d = nullptr;
  snd_pcm_t *pcm = nullptr; // while not busy
  PcmSetup setup{};         // what the open set the PCM up with
  bool running = false;     // as the device was at the last look at the commands
  Pcm state = Pcm::halted;
  std::shared_ptr<Job> job;  // posted, while busy
  uint64_t epoch = 0;        // starts seen; a start wants a stream begun after it
  uint64_t pcm_epoch = 0;    // the epoch the stream was begun in
  uint64_t job_epoch = 0;    // the epoch of the posted job
  uint64_t frames_since_start = 0;
  // After a start or a reopen (fresh: what came up to a burst's end goes, and what follows
  // is of the present), and after more came than the ring holds (all kept that fits: a late
  // program, a stalled server, or a source the server moved the stream to, which the plugin
  // does not tell), frames wait in the ring, none handed to a buffer, until a burst (a pipe
  // or network source's backlog) is over.
  bool settling = false, fresh = false;
  int64_t settle_began_ms = 0; // while settling: the settle's start
  // A settle outlasted `settle_bound_ms`: the PCM runs faster than its clock (a file read as
  // fast as it is read) and bursts for ever; it is not settled again.
  bool unclocked = false;
  int64_t burst_ms = 0;  // while settling: the last burst seen, or the settle's start
  int64_t looked_ms = 0; // the last look at the PCM, or the settle's start
  ReopenPace pace;           // a dead PCM: opened again at this pace
  bool config_fresh = false; // loaded afresh in this outage
  snd_pcm_uframes_t need = 0;   // frames the front buffer still needs, beyond the ring
  Ring *ring = nullptr;          // the device's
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
  // Entered ALSA at this time (ms), 0 while outside, `given_up_mark` once a waiting call
  // gave the device up while the thread was inside.  Set and cleared by the callback thread;
  // the give-up is a compare-and-swap from the time seen, so that it and the thread's return
  // agree on which came first.
  std::atomic<int64_t> in_alsa_since{0};
};

// Marks the entry into an ALSA call made on the callback thread.
void enter_alsa(Reader &r) { r.in_alsa_since = now_ms(); }

// Marks the return; false when the device was given up meanwhile: the thread must then
// touch nothing of the device and end.
bool leave_alsa(Reader &r) { return r.in_alsa_since.exchange(0) != given_up_mark; }

void become_dead(Reader &r) {
  r.state = Pcm::dead;
  r.pace.failed();
}

// Frames wait in the ring, and nothing reaches a buffer, until a burst is over.
void settle(Reader &r, bool fresh) {
  if (r.unclocked) return;
  r.settling = true;
  r.fresh = fresh;
  r.settle_began_ms = r.burst_ms = r.looked_ms = now_ms();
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
    // A stream begun for a start or opened again: fresh sound from now on.  (A restart after
    // an overrun keeps what the ring holds.)
    if (job.kind == JobKind::reopen || r.pcm_epoch != r.job_epoch) settle(r, true);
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
    if (running && r.pace.due()) post(r, JobKind::reopen);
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


// A command was taken: the PCM is steered where the device now wants it.
void steer_taken(Reader &r, const Taken &taken) {
  r.running = taken.running;
  if (taken.started) {
    ++r.epoch; // fresh sound: what the PCM held from before goes
    r.pace.at_once();
  }
  if (taken.command != Command::close) steer(r, r.running);
}

// After a start: a halt still under way is followed by the restart, and that one is waited
// for too.
bool restarted(const Reader &r) { return r.state != Pcm::busy; }
void wait_restart(Reader &r, int left_ms) {
  if (wait_job(r.job, left_ms)) steer(r, r.running);
}

// Step 2: takes everything the PCM holds into the ring, the oldest frames making room: a
// program late past the ring loses them in one gap, and what follows is the present.  A PCM
// offers at most its buffer at a time, and the pulse plugin keeps what the server sent
// beyond that behind it: a full buffer is read, and the PCM asked again.  False when the
// device was given up.
bool fill_from_device(Reader &r) {
  if (r.state != Pcm::streaming || r.pcm_epoch != r.epoch) return true;
  const uint64_t rate = r.d->format.nSamplesPerSec;
  // Bounds one pull, whatever a PCM claims.
  const size_t most = size_t(rate) * 10;
  long err = 0;
  size_t got = 0;
  const size_t room = r.ring->capacity - r.ring->count;
  enter_alsa(r);
  for (bool more = true; more && err == 0 && got < most;) {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(r.pcm);
    if (avail < 0) err = avail;
    size_t left = avail > 0 ? size_t(avail) : 0;
    more = left > 0 && left + r.period > r.setup.ring_frames;
    while (left > 0) {
      size_t run;
      uint8_t *to = r.ring->room(left, &run);
      const snd_pcm_sframes_t n = snd_pcm_readi(r.pcm, to, run);
      if (n < 0) {
        if (n != -EAGAIN) err = n;
        more = false;
        break;
      }
      r.ring->added(size_t(n));
      got += size_t(n);
      left -= std::min(left, size_t(n));
      if (size_t(n) < run) {
        more = false;
        break;
      }
    }
  }
  if (!leave_alsa(r)) return false;
  // A burst: more came than the time since the last look explains, with a period and the
  // settle's time to spare.
  const int64_t now = now_ms();
  const bool burst =
      got > uint64_t(now - r.looked_ms + settle_ms) * rate / 1000 + r.period;
  r.looked_ms = now;
  if (r.settling) {
    if (burst) r.burst_ms = now;
    if (burst && r.fresh) r.ring->clear();
  } else if (burst || got > room) {
    // What the rest of a burst brings is kept in the ring with it, the oldest making room.
    settle(r, false);
  }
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
// notes how many frames the front buffer still needs.  Nothing while a burst settles.
void hand_back_full(Reader &r) {
  if (r.settling) {
    const int64_t now = now_ms();
    if (now - r.burst_ms < settle_ms) {
      if (now - r.settle_began_ms < settle_bound_ms) return;
      r.unclocked = true;
    }
    r.settling = false;
  }
  r.need = fill_buffers(r.d, *r.ring, r.full, r.period);
}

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
    enter_alsa(r);
    if (r.pcm_fds < 0) {
      const int n = snd_pcm_poll_descriptors_count(r.pcm);
      r.fds.resize(size_t(std::max(n, 0)) + 1);
    }
    r.pcm_fds = std::max(0, snd_pcm_poll_descriptors(r.pcm, r.fds.data() + 1,
                                                     unsigned(r.fds.size() - 1)));
    if (!leave_alsa(r)) return false;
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
  if (streaming && r.settling)
    timeout = std::min(timeout, int(std::max<int64_t>(
                                    1, std::min(r.burst_ms + settle_ms,
                                                r.settle_began_ms + settle_bound_ms) - now_ms())));
  if (r.state == Pcm::dead && r.running) timeout = r.pace.wait_ms();
  const int ready = poll(r.fds.data(), count, timeout);
  if (r.fds[0].revents & POLLIN) drain_wake(d->wake_fd);
  if (!with_pcm || ready <= 0 ||
      std::none_of(r.fds.begin() + 1, r.fds.begin() + nfds_t(count),
                   [](const pollfd &p) { return p.revents != 0; }))
    return true;
  // The plugins need revents read back to rearm their descriptor.
  unsigned short revents = 0;
  enter_alsa(r);
  const int rc = snd_pcm_poll_descriptors_revents(r.pcm, r.fds.data() + 1, unsigned(count - 1),
                                                  &revents);
  if (!leave_alsa(r)) return false;
  if (rc < 0 || (revents & (POLLERR | POLLNVAL))) {
    pcm_failed(r, -EIO);
  } else if (revents & POLLIN) {
    r.woke_readable = true;
  } else {
    r.stale = true; // readable with nothing to read
  }
  return true;
}

Reader *reader(void *state) { return static_cast<Reader *>(state); }

int probe(const std::string &input, int, int bound_ms, bool *reached) {
  *reached = false;
  if (open_recently_stuck()) return -ETIMEDOUT; // the device did not answer the last time either
  auto probe = std::make_shared<Job>();
  probe->kind = JobKind::probe;
  probe->input = input;
  const int rc = run_job(probe, bound_ms);
  return rc >= 0 || rc == -EBUSY ? 0 : rc; // a device another program holds is still there
}

// Closes a PCM the caller holds through the service, waiting `close_bound_ms` at most.
void close_through_service(snd_pcm_t *pcm) {
  auto job = std::make_shared<Job>();
  job->kind = JobKind::close;
  job->pcm = pcm;
  const int rc = run_job(job, close_bound_ms);
  if (rc < 0 && rc != -ETIMEDOUT) snd_pcm_close(pcm); // never posted
}

int open(const std::string &input, const WAVEFORMATEX &format, int, int bound_ms, void **state,
         bool *reached) {
  *state = nullptr;
  *reached = false;
  auto opening = std::make_shared<Job>();
  opening->kind = JobKind::open;
  opening->input = input;
  opening->format = format;
  if (int rc = run_job(opening, bound_ms); rc < 0) return rc;
  auto *r = new (std::nothrow) Reader;
  if (!r) {
    close_through_service(opening->pcm);
    return -ENOMEM;
  }
  r->pcm = opening->pcm;
  r->setup = opening->setup;
  *state = r;
  return 0;
}

void discard(void *state) {
  Reader *r = reader(state);
  if (r->pcm) close_through_service(r->pcm);
  delete r;
}

size_t begin(void *state, Device *d, Ring *ring) {
  quiet_alsa_on_this_thread();
  Reader &r = *reader(state);
  r.d = d;
  r.ring = ring;
  r.period = r.setup.period_frames;
  r.fds.resize(1 + size_t(std::max(r.setup.poll_count, 1)));
  return std::max(r.setup.ring_frames, r.setup.period_frames);
}

void steer_op(void *state, const Taken &taken) { steer_taken(*reader(state), taken); }
bool started(void *state) { return restarted(*reader(state)); }
void wait_start(void *state, int left_ms) { wait_restart(*reader(state), left_ms); }
void close(void *state) { close_pcm(*reader(state)); }

bool pull(void *state) {
  Reader &r = *reader(state);
  if (!fill_from_device(r)) return false;
  hand_back_full(r);
  return true;
}

bool wait(void *state) { return wait_for_work(*reader(state)); }

void end(void *state, bool abandoned) {
  Reader *r = reader(state);
  // Given up: whatever the PCM was doing, the service closes it.
  if (abandoned) {
    if (r->state == Pcm::busy) {
      if (!close_after_job(r->job)) give_up_job(r->job);
      else if (r->job->pcm) snd_pcm_close(r->job->pcm);
    } else if (r->pcm) {
      snd_pcm_close(r->pcm);
    }
  }
  delete r;
}

// Stuck, and given up on by this call, unless the thread returned meanwhile.
bool stuck(void *state) {
  Reader &r = *reader(state);
  int64_t since = r.in_alsa_since.load();
  return since > 0 && now_ms() - since > alsa_stuck_bound_ms &&
         r.in_alsa_since.compare_exchange_strong(since, given_up_mark);
}

} // namespace

const SourceOps alsa_source = {probe, open,  discard, begin, steer_op, started,
                               wait_start, close, pull,    wait,  end,      stuck};

} // namespace sonvel_platform
