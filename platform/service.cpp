// The service thread: the one owner of every ALSA call that may wait for the sound server.
//
// Probes, opens and set-ups, drops, prepares and starts, closes and reopens are jobs, done one
// at a time in the order posted: every device talks to the same default server, so running
// them one after another costs nothing real.  A caller posts a job and waits up to its bound;
// a job it gave up on stays the service's, which closes whatever PCM the job opened or held
// once ALSA returns.
//
// The thread runs while jobs wait and ends once the queue is empty, so that none of it is
// left once the last device closed; the next post starts another.  (Jobs come with a
// command, an open or a count, rarely enough that a thread each costs nothing real.)
//
// Only what is stuck is given up: when a job is posted while the thread sits in a job its
// caller gave up on, a new thread takes the queue over, and the old one ends once ALSA
// returns (it may never, when the server's client library hangs).  From the first give-up
// on, the library stays mapped, since such a thread returns into its code.  The library's
// unload stops the live thread and waits for it.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "layer.h"

#include <cerrno>
#include <dlfcn.h>
#include <system_error>

namespace sonvel_platform {

namespace {

struct Service {
  std::mutex lock;                  // guards every field below and every job's guarded fields
  std::condition_variable finished; // a job done, or the live thread ended
  std::deque<std::shared_ptr<Job>> queue;
  std::thread thread;            // the live thread: it takes the jobs, ending when none waits
  bool thread_alive = false;     // `thread` has not left its loop
  uint64_t generation = 0;       // of the live thread; older threads end after their job
  std::shared_ptr<Job> current;  // the live thread's job, while it runs one
  int64_t last_give_up_ms = 0;   // of a probe or an open
  unsigned opens = 0;            // probes, opens and reopens posted, not yet returned
  unsigned opening = 0;          // of those, the ones a thread is inside (ALSA loads plugins)
  // In a child forked while a thread of the parent was inside an open: the loader's state,
  // and a plugin's library's, may be half changed, so this process opens no PCM.
  bool refuse_opens = false;
  bool quit = false;             // the library unloads: the live thread ends
  // In a child made by fork: the parent's, kept as it was (its threads are not in this
  // process, and may have held its lock) and never used again.
  Service *parents = nullptr;
};

// Replaced in a child made by fork, whose threads are gone; never destroyed, since a thread
// left behind may still use it at exit.
Service *service = new Service;

bool is_open(JobKind kind) {
  return kind == JobKind::probe || kind == JobKind::open || kind == JobKind::reopen;
}

// Runs on the service thread.
void service_thread(Service *s, uint64_t generation) {
  quiet_alsa_on_this_thread();
  std::unique_lock<std::mutex> hold(s->lock);
  for (;;) {
    // Posted with the job that started it: the queue is empty only once the jobs are done.
    if (s->quit || s->generation != generation || s->queue.empty()) break;
    std::shared_ptr<Job> job = s->queue.front();
    s->queue.pop_front();
    s->current = job;
    if (is_open(job->kind)) ++s->opening;
    hold.unlock();
    // The job's inputs are fixed while it is queued or run: nobody else writes them.
    run_job_here(*job);
    hold.lock();
    if (is_open(job->kind)) --s->opening;
    if (s->generation == generation) s->current.reset();
    snd_pcm_t *left = nullptr;
    if (job->given_up || job->close_after) std::swap(left, job->pcm);
    job->done = true;
    if (is_open(job->kind)) --s->opens;
    if (!job->given_up && job->wake_fd >= 0) wake(job->wake_fd);
    s->finished.notify_all();
    if (left) {
      hold.unlock();
      snd_pcm_close(left); // nobody takes it
      hold.lock();
    }
    if (s->generation != generation) break; // given up on: the live thread is another
  }
  if (s->generation == generation) {
    s->thread_alive = false;
    s->finished.notify_all();
  }
}

// Caller holds the service's lock.
bool live_thread_stuck(const Service *s) { return s->current && s->current->given_up; }

} // namespace

void run_job_here(Job &job) {
  snd_pcm_t *pcm = job.pcm;
  int rc = 0;
  switch (job.kind) {
  case JobKind::probe:
    rc = open_input(job.input, &pcm, nullptr, &job.setup, false);
    if (rc >= 0) snd_pcm_close(pcm); // a probe keeps nothing
    pcm = nullptr;
    break;
  case JobKind::open:
    rc = open_input(job.input, &pcm, &job.format, &job.setup, false);
    // Halted until the first start, as after a stop: a PCM left prepared may already be
    // recording in a plugin (the server's plugin wakes its thread for every message), and
    // one plugin's stream runs from the prepare until a stop, whatever a drop before it.
    if (rc >= 0) {
      snd_pcm_start(pcm);
      snd_pcm_drop(pcm);
    }
    break;
  case JobKind::restart:
    snd_pcm_drop(pcm);
    rc = snd_pcm_prepare(pcm);
    if (rc >= 0) rc = snd_pcm_start(pcm);
    break;
  case JobKind::halt:
    rc = snd_pcm_drop(pcm);
    break;
  case JobKind::reopen:
    if (pcm) snd_pcm_close(pcm);
    rc = open_input(job.input, &pcm, &job.format, &job.setup, job.fresh_config);
    if (rc >= 0 && (rc = snd_pcm_start(pcm)) < 0) {
      snd_pcm_close(pcm);
      pcm = nullptr;
    }
    break;
  case JobKind::close:
    if (pcm) snd_pcm_close(pcm);
    pcm = nullptr;
    break;
  }
  job.pcm = pcm;
  job.rc = rc;
}

namespace {

// Starts a live thread of a new generation, when none runs or the live one is stuck in a job
// given up on.  False, with errno set, when no thread could be started.  Caller holds the
// service's lock.
bool ensure_live_thread(Service *s) {
  if (s->thread_alive && !live_thread_stuck(s)) return true;
  const uint64_t next = s->generation + 1;
  std::thread fresh;
  try {
    fresh = std::thread(service_thread, s, next);
  } catch (const std::system_error &e) {
    errno = e.code().value() ? e.code().value() : EAGAIN;
    return false;
  }
  // The thread left behind ends on its own once ALSA returns.
  if (s->thread.joinable()) s->thread.detach();
  s->thread = std::move(fresh);
  s->generation = next;
  s->thread_alive = true;
  s->current.reset();
  return true;
}

} // namespace

bool post_job(const std::shared_ptr<Job> &job) {
  Service *s = service;
  std::lock_guard<std::mutex> hold(s->lock);
  if (s->quit) {
    errno = ESHUTDOWN;
    return false;
  }
  if (s->refuse_opens && is_open(job->kind)) {
    errno = ENOTSUP;
    return false;
  }
  if (!ensure_live_thread(s)) return false;
  s->queue.push_back(job);
  if (is_open(job->kind)) ++s->opens;
  return true;
}

bool wait_job(const std::shared_ptr<Job> &job, int bound_ms) {
  Service *s = service;
  std::unique_lock<std::mutex> hold(s->lock);
  return s->finished.wait_for(hold, std::chrono::milliseconds(std::max(bound_ms, 0)),
                              [&] { return job->done; });
}

bool give_up_job(const std::shared_ptr<Job> &job) {
  Service *s = service;
  {
    std::lock_guard<std::mutex> hold(s->lock);
    if (job->done) return true;
    job->given_up = true;
    if (job->kind == JobKind::probe || job->kind == JobKind::open) s->last_give_up_ms = now_ms();
    // The jobs queued behind it go on without it.  (Should no thread start, the next post
    // tries again.)
    if (s->current == job && !s->queue.empty()) ensure_live_thread(s);
  }
  pin_library();
  return false;
}

bool job_done(const std::shared_ptr<Job> &job) {
  std::lock_guard<std::mutex> hold(service->lock);
  return job->done;
}

bool close_after_job(const std::shared_ptr<Job> &job) {
  std::lock_guard<std::mutex> hold(service->lock);
  if (job->done) return true;
  job->close_after = true;
  return false;
}

int run_job(const std::shared_ptr<Job> &job, int bound_ms) {
  if (!post_job(job)) return -(errno ? errno : EAGAIN);
  if (!wait_job(job, bound_ms) && !give_up_job(job)) return -ETIMEDOUT;
  return job->rc;
}

bool open_recently_stuck() {
  Service *s = service;
  std::unique_lock<std::mutex> hold(s->lock);
  auto stuck = [s] {
    return live_thread_stuck(s) && is_open(s->current->kind) &&
           now_ms() - s->last_give_up_ms < stuck_quiet_ms;
  };
  // Given up only while stuck: an open that returns now ends the window.
  return !s->finished.wait_for(hold, std::chrono::milliseconds(stuck_look_ms),
                               [&] { return !stuck(); });
}

unsigned opens_unfinished() {
  std::lock_guard<std::mutex> hold(service->lock);
  return service->opens;
}

void pin_library() {
  static std::atomic<bool> pinned{false};
  if (pinned.exchange(true)) return;
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&pin_library), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// The lock is taken before a fork, so that the child never inherits it held by a thread it
// does not have.
void service_before_fork() { service->lock.lock(); }
void service_after_fork_in_parent() { service->lock.unlock(); }

// In the child no service thread runs: the next job starts one of its own.  The parent's
// record, its jobs and its thread handle are left as they were, never touched again.
bool service_after_fork_in_child() {
  Service *parents = service;
  service = new Service;
  service->parents = parents;
  service->refuse_opens = parents->opening > 0 || parents->refuse_opens;
  return service->refuse_opens;
}

namespace {

// The library unloads (or the process ends): the live thread ends, waited for 100 ms at most.
// A thread still in a job then is one nobody waits for; it is left to the process's end.
// Runs after the library's other destructors (a destructor of a smaller priority runs later), so that the
// capture library's own, which closes a device left open, still has the service.
__attribute__((destructor(101))) void stop_service() {
  Service *s = service;
  std::unique_lock<std::mutex> hold(s->lock);
  s->quit = true;
  const bool ended = s->finished.wait_for(hold, std::chrono::milliseconds(close_bound_ms),
                                          [&] { return !s->thread_alive; });
  std::thread t = std::move(s->thread);
  hold.unlock();
  if (!t.joinable()) return;
  if (ended)
    t.join();
  else
    t.detach();
}

} // namespace

} // namespace sonvel_platform
