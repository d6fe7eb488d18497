// What the files of the wave-input layer share: the bounds, the PCM set-up, the service
// thread's jobs, and a device's record.  Internal to platform/.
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
constexpr unsigned ring_ms = 500;         // ALSA ring, and the layer's own ring
constexpr unsigned period_frames_44k = 256; // wake-up granularity at 44.1 kHz
constexpr unsigned max_channels = 8;

int64_t now_ms();

// A PCM's or a stream's period, and the frames of `ring_ms`, at `rate`.
inline uint64_t period_frames(uint32_t rate) {
  return std::max<uint64_t>(64, uint64_t(rate) * period_frames_44k / 44100);
}
inline uint64_t ring_frames(uint32_t rate) { return uint64_t(rate) * ring_ms / 1000; }

// ------------------------------------------------ PCM set-up (pcm_setup.cpp)

// The one place where ALSA's negative errno codes become results.
MMRESULT mmresult_from_alsa(int err);

// What a PCM was set up with.
struct PcmSetup {
  snd_pcm_uframes_t ring_frames = 0, period_frames = 0;
  int poll_count = 0;
};

// The input the user chose: SONVEL_INPUT's value, empty when it is unset or empty (then
// ALSA's "default" PCM, or the server's default source).  Read on the application's thread,
// in the calls that count and open devices.
std::string chosen_input();

// Where the user sends the layer: SONVEL_BACKEND's value.
enum class Backend {
  either, // unset or empty: the server's own protocol when a server answers, else ALSA
  pulse,  // "pulse": the server's own protocol only
  alsa,   // "alsa": ALSA only
};
// False, with errno EINVAL, for a value it does not know.  Application's thread.
bool chosen_backend(Backend *backend);

// An open failed with `rc` (a negative errno code): a process out of descriptors or address
// space is the cause, whatever the client library made of it.
int name_the_cause(int rc);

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

// ------------------------------------------------ a device (device_thread.cpp)

enum class Command { none, start, stop, reset, close };

struct ServerStream;

constexpr int64_t given_up_mark = -1; // see Device::in_alsa_since

struct Device {
  // Fixed from open to close.
  HWAVEIN handle = nullptr;
  snd_pcm_t *pcm = nullptr; // the callback thread's from its start
  WAVEINPROC proc = nullptr;
  DWORD_PTR instance = 0;
  std::string input; // the PCM's name, opened again after the server went away
  WAVEFORMATEX format{};
  unsigned frame_bytes = 0;
  PcmSetup setup{};
  int wake_fd = -1;
  // On the server's own protocol: the stream, its connection and loop (pulse_source.cpp);
  // null on ALSA.  The opener's until the callback thread starts, then the thread's.
  ServerStream *server = nullptr;
  std::thread thread;
  std::thread::id thread_id;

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
  bool abandoned = false; // the thread is stuck in ALSA; the application's thread took over
  Command command = Command::none;
  uint64_t command_seq = 0, done_seq = 0;
  std::condition_variable changed; // command done, slot free, WIM_OPEN delivered, caller left
  unsigned callers = 0; // calls that may let go of `layer_lock` while they use the record
#ifdef SONVEL_WAVEIN_TEST_HOOKS
  // sonvel_wavein_late_reset: the next reset keeps the front buffer back; then that buffer,
  // its bytes, and when the callback thread hands it back.
  bool hold_front = false;
  WAVEHDR *late = nullptr;
  DWORD late_bytes = 0;
  int64_t late_due_ms = 0;
#endif
  // This process is a child made by fork after the open: the callback thread, the sound
  // server's client threads and the connection belong to the parent.
  bool inherited = false;

  // Entered ALSA at this time (ms), 0 while outside, `given_up_mark` once a waiting call
  // gave the device up while the thread was inside.  Set and cleared by the callback thread;
  // the give-up is a compare-and-swap from the time seen, so that it and the thread's return
  // agree on which came first.
  std::atomic<int64_t> in_alsa_since{0};
};

// Guards the registry and every device's guarded fields.  Never held across a call into ALSA
// or the application's callback.
extern std::mutex layer_lock;

// The device's callback thread, from WIM_OPEN to WIM_CLOSE: on ALSA (device_thread.cpp), or
// on the server's own protocol (pulse_source.cpp).
void callback_thread(Device *d);
void server_callback_thread(Device *d);

// Delivers WIM_OPEN and tells the opener, which waits for it.  The callback thread, first.
void announce_open(Device *d);

// What a callback thread took of the application's command.
struct Taken {
  Command command = Command::none;
  uint64_t seq = 0;
  bool running = false;   // as the device is now
  bool started = false;   // a start that began a recording
  bool abandoned = false; // the device was given up: the thread ends
  std::vector<WAVEHDR *> back; // what a stop or a reset hands back, to deliver
};

// Takes the command that waits, if any: a start marks the device running and empties `ring`
// (fresh sound); a stop or a reset halts it, empties the ring and takes the buffers it hands
// back.  A stop is done once taken: nobody waits for it.  Whatever the command, the buffers
// a stop took before are handed back first.  Runs on the device's callback thread, without
// `layer_lock`.
Taken take_command(Device *d, Ring &ring);

// Marks the command `seq` done and wakes the call that waits for it; a newer command posted
// meanwhile stays to be taken.  Callback thread.
void command_done(Device *d, uint64_t seq);

// Fills the queued buffers from `ring`, oldest frames first, and hands back those that are
// full (`full` is scratch room, left empty).  The frames the front buffer still needs, or
// `none_waiting` when no buffer waits.  Callback thread, without `layer_lock`.
size_t fill_buffers(Device *d, Ring &ring, std::vector<WAVEHDR *> &full, size_t none_waiting);

// ------------------------------------------------ the server's own protocol (pulse_source.cpp)

// Whether a server answers within `answer_ms`, and with `input` (empty: the default) among
// its sources within `bound_ms`.  0 when it does; a negative errno code otherwise, with
// *reached true when the server answered (then there is no other way to the input).  Within
// `stuck_quiet_ms` of a server that never answered, fails with -ETIMEDOUT after a short look,
// unless it answers again.  Application's thread.
int server_probe(const std::string &input, int answer_ms, int bound_ms, bool *reached);

// Connects to the server and opens a stream recording `input` (empty: the default source,
// followed when it changes) in `format`, halted: the server answering within `answer_ms`,
// the stream ready within `bound_ms`.  0 and the stream in *out, or a negative errno code
// (-ENOENT: no such source) with *reached as for the probe.  Application's thread.
int server_open(const std::string &input, const WAVEFORMATEX &format, int answer_ms,
                int bound_ms, ServerStream **out, bool *reached);

// Frees a stream no device took.  Application's thread.
void server_discard(ServerStream *stream);

// Marks a header returned.  Caller holds `layer_lock`.
void mark_done(WAVEHDR *h, DWORD bytes);

// Takes the headers a stop (partial front only) or a reset (all) hands back, after those an
// earlier stop took.  Caller holds `layer_lock`.
std::vector<WAVEHDR *> take_returned(Device *d, bool all);

// Delivers one message with no lock held.
void deliver(Device *d, UINT message, WAVEHDR *header);

// Wakes a device's callback thread.
void wake(int fd);

// The device whose callback this thread is running, if any.
bool on_callback_thread(const Device *d);

// Around fork (fork.cpp, wavein_calls.cpp): every open device becomes inherited.
// Caller holds `layer_lock`.
void registry_after_fork_in_child();

#ifdef SONVEL_WAVEIN_TEST_HOOKS
// How long a reset keeps the front buffer of a recording device; 0: it does not.
extern std::atomic<unsigned> late_reset_ms;
// Hands back the buffer a reset kept, once it is due, or before a close.  Callback thread.
void deliver_late(Device *d);
#endif

} // namespace sonvel_platform

#endif
