// What the files of the wave-input layer share: the bounds, the PCM set-up, the service
// thread's jobs, and a device's record.  Internal to platform/.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_PLATFORM_LAYER_H
#define SONVEL_PLATFORM_LAYER_H

#include "ring.h"
#include "wavein_api.h"

#include <alsa/asoundlib.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sonvel_platform {

constexpr int poll_bound_ms = 100;        // longest wait of the callback thread
constexpr int stale_wait_max_ms = 20;     // longest look at a stale descriptor: the lag at sound's onset
constexpr int alsa_stuck_bound_ms = 200;  // a call on the callback thread longer: gave up
constexpr int command_recheck_ms = 20;    // how often a waiting call looks for that
constexpr int close_bound_ms = 100;       // a close waits this long for the PCM to close
constexpr int reopen_pace_ms = 200;       // a dead PCM: open `default` again this often
constexpr int start_wait_ms = 150;        // a start waits this long for the PCM to start
constexpr int start_callback_wait_ms = 50; // and this long for a callback under way
constexpr int probe_bound_ms = 800;       // waveInGetNumDevs: longest wait for the probe
constexpr int open_bound_ms = 1000;       // waveInOpen: longest wait for its open and set-up
constexpr int stuck_quiet_ms = 2000;      // after a given-up open, counts answer 0 at once,
constexpr int stuck_look_ms = 20;         // after looking this long for an answer at last
// A burst (a pipe or network source's backlog, or the server's queue after the thread was
// held) is over once no more came for this long than the clock explains.
constexpr int settle_ms = 15;
constexpr unsigned ring_ms = 500;         // ALSA ring, and the layer's own ring
constexpr unsigned period_frames_44k = 256; // wake-up granularity at 44.1 kHz
constexpr unsigned max_channels = 8;

int64_t now_ms();

// A PCM's or a stream's period, and the frames of `ring_ms`, at `rate`.
inline uint64_t period_frames(uint32_t rate) {
  return std::max<uint64_t>(64, uint64_t(rate) * period_frames_44k / 44100);
}
inline uint64_t ring_frames(uint32_t rate) { return uint64_t(rate) * ring_ms / 1000; }

// ------------------------------------------------ the choice of path (choice.cpp)

// The one place where negative errno codes (ALSA's, and those the server's path makes of its
// library's errors) become results.
MMRESULT mmresult_from_alsa(int err);

// The input the user chose: SONVEL_INPUT's value, empty when it is unset or empty (then
// ALSA's "default" PCM, or the server's default source).  Read on the application's thread,
// in the calls that count and open devices.
std::string chosen_input();

// Where the user sends the layer: SONVEL_BACKEND's value.
enum class Backend {
  either,   // unset or empty: PipeWire's own protocol when its daemon answers, else the
            // server's own protocol when a server answers, else ALSA
  pipewire, // "pipewire": PipeWire's own protocol only
  pulse,    // "pulse": the server's own protocol only
  alsa,     // "alsa": ALSA only
};
// False, with errno EINVAL, for a value it does not know.  Application's thread.
bool chosen_backend(Backend *backend);

// An open failed with `rc` (a negative errno code): a process out of descriptors or address
// space is the cause, whatever the client library made of it.
int name_the_cause(int rc);

struct SourceOps;

// Whether a source the user's choice allows has `input` (empty: the default) within
// `bound_ms`: 0 when one has, else a negative errno code.  Application's thread.
int probe_chosen(Backend backend, const std::string &input, int bound_ms);

// Opens `input` in `format` on the first source the user's choice allows that has it, within
// `bound_ms`: 0 with the source and its state, else a negative errno code.  Application's
// thread.
int open_chosen(Backend backend, const std::string &input, const WAVEFORMATEX &format,
                int bound_ms, const SourceOps **source, void **state);

// ------------------------------------------------ ALSA's PCM set-up (pcm_setup.cpp)

// What a PCM was set up with.
struct PcmSetup {
  snd_pcm_uframes_t ring_frames = 0, period_frames = 0;
  int poll_count = 0;
};

// Opens the capture PCM named `name` ("default" when empty), nonblocking, from the layer's private configuration
// (reloaded when its files changed, built afresh when `fresh`); with `format`, sets it up
// too.  A negative ALSA code on failure (-ENOENT for a name ALSA does not know), with
// nothing left open.  Runs on the service thread.
int open_input(const std::string &name, snd_pcm_t **pcm, const WAVEFORMATEX *format,
               PcmSetup *setup, bool fresh);

// Around fork (fork.cpp).
void config_before_fork();
void config_after_fork();

// Keeps ALSA's messages off stderr on the calling thread only: ours are results.  Called
// once by each of the layer's own threads.
void quiet_alsa_on_this_thread();

// ------------------------------------------------ the service thread (service.cpp)

enum class JobKind {
  probe,   // open the default PCM and close it again (waveInGetNumDevs)
  open,    // open and set up for `format` (waveInOpen)
  restart, // drop, prepare, start: fresh sound from now on
  halt,    // drop
  reopen,  // close the dead PCM, open `default` again, set it up and start it
  close,   // close the PCM
};

// One call that may wait for the sound server.  The poster fills in the fixed fields, posts
// it, and reads the results once `done`; a job given up on stays the service's, which then
// closes whatever PCM it holds.
struct Job {
  JobKind kind = JobKind::probe;
  std::string input;      // probe, open, reopen: the PCM's name
  WAVEFORMATEX format{}; // open, reopen
  bool fresh_config = false; // reopen: the first of an outage loads the configuration afresh
  int wake_fd = -1;      // written once done, unless given up (the device's eventfd)
  // Guarded by the service's lock.
  snd_pcm_t *pcm = nullptr; // in for restart, halt, reopen, close; out for open, reopen
  PcmSetup setup{};         // out for open, reopen
  int rc = 0;               // a negative ALSA code on failure
  bool done = false;
  bool given_up = false;    // nobody takes the results: the service closes `pcm`
  bool close_after = false; // the device closed meanwhile: the service closes `pcm`
};

// Posts `job` to the service.  False when no service thread could be started (out of
// threads or memory; errno says which).  Any thread.
bool post_job(const std::shared_ptr<Job> &job);

// Waits up to `bound_ms` for `job`, posted; true once done.  Any thread.
bool wait_job(const std::shared_ptr<Job> &job, int bound_ms);

// Gives `job` up: it is the service's from then on, which closes whatever PCM it holds.
// True when it was done after all, and its results are the caller's.  Any thread.
bool give_up_job(const std::shared_ptr<Job> &job);

// Whether `job` is done, without waiting.  Any thread.
bool job_done(const std::shared_ptr<Job> &job);

// Marks a job posted by a device that closes: the service closes its PCM once the job is
// done.  True when it was done already, and the PCM is the caller's to close.  Any thread.
bool close_after_job(const std::shared_ptr<Job> &job);

// Posts a job and waits for it up to `bound_ms`, giving it up then.  0 when done (then the
// job's rc), -ETIMEDOUT when given up, or the errno (negative) of a service that could not be
// started.  Any thread.
int run_job(const std::shared_ptr<Job> &job, int bound_ms);

// Does a job on the calling thread, when no service thread could be had.
void run_job_here(Job &job);

// True for `stuck_quiet_ms` after a probe or an open was given up, while it has not
// returned (looked at for `stuck_look_ms`: a server that runs again lets it return at once):
// a count then answers without waiting.  Any thread.
bool open_recently_stuck();

// Probes and opens not yet returned from ALSA, given up on or not.  Any thread.
unsigned opens_unfinished();

// Keeps the library mapped for the rest of the process: a thread left behind inside ALSA
// returns into its code some day.  Any thread.
void pin_library();

// Around fork (fork.cpp).  In a child forked while a thread of the parent was inside an
// ALSA open, every later probe, open and reopen is refused (ENOTSUP): the child's counts
// and opens answer "no device" at once; then the child's hook answers true.
void service_before_fork();
void service_after_fork_in_parent();
bool service_after_fork_in_child();

// ------------------------------------------------ a device over a source (device.cpp)

enum class Command { none, start, stop, reset, close };

struct Device;
struct Taken;

// What a source of sound answers.  The device's record, the registry, the commands with the
// start's wait, the buffers and the callback thread are the same whatever the source
// (device.cpp); a source (alsa_source.cpp, pulse_source.cpp, pipewire_source.cpp) is one constant table of these,
// and keeps its own state behind `Device::state`: made by `open`, the opener's until the
// callback thread starts, then the thread's, which frees it in `end`.
struct SourceOps {
  // Application's thread.  Whether the source has `input` (empty: the default): a server
  // answering within `answer_ms`, and all done within `bound_ms`.  0 when it has; else a
  // negative errno code, with *reached true when the source answered (then there is no other
  // way to the input).
  int (*probe)(const std::string &input, int answer_ms, int bound_ms, bool *reached);
  // Opens `input` in `format`, halted, within the same bounds: 0 and its state, or as probe.
  int (*open)(const std::string &input, const WAVEFORMATEX &format, int answer_ms,
              int bound_ms, void **state, bool *reached);
  // Frees the state of an open that no device took.
  void (*discard)(void *state);

  // The callback thread, in the order called.  Sets the thread up before WIM_OPEN and
  // answers the frames the device's ring holds; the ring is then the source's to fill.
  size_t (*begin)(void *state, Device *d, Ring *ring);
  // A command was taken: starts (fresh sound), halts, or keeps the source as `taken` says.
  void (*steer)(void *state, const Taken &taken);
  // After a start: whether sound from after it comes, and a wait of up to `left_ms` for that.
  bool (*started)(void *state);
  void (*wait_start)(void *state, int left_ms);
  // Closes the source, within `close_bound_ms`, before WIM_CLOSE.
  void (*close)(void *state);
  // Moves what the source holds into the ring and the queued buffers.  False when the device
  // was given up: the thread then ends.
  bool (*pull)(void *state);
  // Waits for sound, a command (the eventfd), or the source's own answer.  False as for pull.
  bool (*wait)(void *state);
  // Frees the state; `abandoned`: the device was given up while the thread was inside.
  void (*end)(void *state, bool abandoned);

  // Under `layer_lock`, on the application's thread: whether the callback thread sits inside
  // one of the source's calls past `alsa_stuck_bound_ms`, given up on by this call.  Null for
  // a source whose calls never wait.
  bool (*stuck)(void *state);
};

extern const SourceOps alsa_source;  // alsa_source.cpp
extern const SourceOps pulse_source; // pulse_source.cpp
extern const SourceOps pipewire_source; // pipewire_source.cpp

// A source that went away is opened again at `reopen_pace_ms` while the device is started.
struct ReopenPace {
  int64_t next_ms = 0; // not opened again before
  void failed() { next_ms = now_ms() + reopen_pace_ms; }
  void at_once() { next_ms = 0; } // a start: right away
  bool due() const { return now_ms() >= next_ms; }
  // How long a wait may last before it is due, within `poll_bound_ms`.
  int wait_ms() const { return int(std::clamp<int64_t>(next_ms - now_ms(), 0, poll_bound_ms)); }
};

struct Device {
  // Fixed from open to close.
  HWAVEIN handle = nullptr;
  WAVEINPROC proc = nullptr;
  DWORD_PTR instance = 0;
  std::string input; // the chosen input, opened again after the source went away
  WAVEFORMATEX format{};
  unsigned frame_bytes = 0;
  int wake_fd = -1;
  const SourceOps *source = nullptr;
  void *state = nullptr; // the source's; the opener's until the callback thread starts
  std::thread thread;
  std::thread::id thread_id;
  // The callback thread's, from its start: here rather than on its stack, so that a child
  // made by fork, which has no such thread, still reaches it through the registry.
  Ring ring;

  // Guarded by `layer_lock`.
  std::deque<WAVEHDR *> queue; // filled front first
  DWORD front_bytes = 0;       // bytes already in queue.front()
  // The partly filled buffers a stop took off the queue, for the callback thread to hand
  // back: a stop does not wait for the callback, which may wait for the caller.
  std::vector<WAVEHDR *> stopped;
  // When the callback thread entered the application's callback (ms); 0 while outside.
  int64_t delivering_since = 0;
  bool running = false;
  bool opened = false;    // WIM_OPEN delivered
  bool abandoned = false; // the thread is stuck in the source; the application's thread took over
  Command command = Command::none;
  uint64_t command_seq = 0, done_seq = 0;
  std::condition_variable changed; // command done, slot free, WIM_OPEN delivered, caller left
  unsigned callers = 0; // calls that may let go of `layer_lock` while they use the record
  // This process is a child made by fork after the open: the callback thread, the sound
  // server's client threads and the connection belong to the parent.
  bool inherited = false;
};

// Guards the registry and every device's guarded fields.  Never held across a call into ALSA
// or the application's callback.
extern std::mutex layer_lock;

// The device's callback thread, from WIM_OPEN to WIM_CLOSE, over its source.
void device_thread(Device *d);

// What a callback thread took of the application's command.
struct Taken {
  Command command = Command::none;
  uint64_t seq = 0;
  bool running = false;   // as the device is now
  bool started = false;   // a start that began a recording
  bool abandoned = false; // the device was given up: the thread ends
  std::vector<WAVEHDR *> back; // what a stop or a reset hands back, to deliver
};

// A command taken, for a source that starts and halts a stream of its own: a start asks for
// a source that went away again at once.
template <class Start, class Halt>
void steer_stream(const Taken &taken, bool *running, ReopenPace *pace, Start start, Halt halt) {
  *running = taken.running;
  if (taken.started) {
    pace->at_once();
    start();
  } else if (taken.command == Command::stop || taken.command == Command::reset) {
    halt();
  }
}

// Fills the queued buffers from `ring`, oldest frames first, and hands back those that are
// full (`full` is scratch room, left empty).  The frames the front buffer still needs, or
// `none_waiting` when no buffer waits.  Callback thread, without `layer_lock`.
size_t fill_buffers(Device *d, Ring &ring, std::vector<WAVEHDR *> &full, size_t none_waiting);

// Marks a header returned.  Caller holds `layer_lock`.
void mark_done(WAVEHDR *h, DWORD bytes);

// Takes the headers a stop (partial front only) or a reset (all) hands back, after those an
// earlier stop took.  Caller holds `layer_lock`.
std::vector<WAVEHDR *> take_returned(Device *d, bool all);

// Delivers one message with no lock held.
void deliver(Device *d, UINT message, WAVEHDR *header);

// Wakes a device's callback thread.
void wake(int fd);

// Empties the eventfd that woke the thread.  Callback thread.
void drain_wake(int fd);

// The device whose callback this thread is running, if any.
bool on_callback_thread(const Device *d);

// Around fork (fork.cpp, wavein_calls.cpp): every open device becomes inherited.
// Caller holds `layer_lock`.
void registry_after_fork_in_child();

// ------------------------------------------------ the tests' seam

// Where the tests' build of the layer looks in: tests/platform/test_hooks.cpp, linked only
// into test programs, sets `test_seam` before main; in the library it stays null, and each
// point costs one load.
struct TestSeam {
  // A reset was taken, before its buffers go back.  Under `layer_lock`, callback thread.
  void (*reset_taken)(Device *d);
  // Before the callback thread takes a command.  Without `layer_lock`.
  void (*before_commands)(Device *d);
  // A buffer of `d` the seam kept, marked done and handed over, or null; for a device given
  // up or inherited.  Under `layer_lock`.
  WAVEHDR *(*take_kept)(Device *d);
  // Whether the server's client library is to be taken as missing.  Any thread.
  bool (*library_hidden)();
};
extern std::atomic<const TestSeam *> test_seam;


} // namespace sonvel_platform

#endif
