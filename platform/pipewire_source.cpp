// The layer's third source: PipeWire's own protocol, through its client library, used for a
// device's whole life when it was opened on it.  The first the layer tries: one hop fewer
// than the daemon's server of the sound server's protocol.
//
// Two threads per device.  The client library gives a connection two loops: the main one,
// for the daemon's messages, and a data loop for the graph's wake-ups, with a thread of its
// own.  The daemon keeps nothing for a late reader: each wake-up's period is in the stream's
// buffers only until the next one.  So the data loop's thread takes them in the graph's
// wake-up, into a staging ring of half a second, and wakes the device's callback thread,
// which moves the staged frames into the device's ring; a program that holds its callback
// loses nothing within that half second.  The callback thread runs the main loop itself,
// the device's eventfd among its sources; counting and opening run it on the application's
// thread, within their bounds, and leave it for the callback thread.
//
// The stream asks for one period a wake-up (its node latency) and is inactive while the
// device is halted: the daemon does not schedule it, and nothing from before a start comes.
// A recording opened without a chosen input goes where the session manager links it, the
// default source, and follows it; a chosen node is targeted by name, never moved to another,
// and asked for again by name when it went away.  A connection that dies is made again at a
// bounded pace while the device is started, into the same buffers.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "give_up_window.h"
#include "layer.h"
#include "pipewire_library.h"

#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sonvel_platform {

namespace {

// A connection to the daemon, with its loops and, once it is up, the stream.  Owned by the
// application's thread while it opens or counts, by the device's callback thread after.
struct Node {
  const PipeWireApi *pw = nullptr;
  pw_loop *loop = nullptr;       // the main loop
  pw_loop *data = nullptr;       // the data loop, run by the library's thread
  pw_context *context = nullptr;
  pw_core *core = nullptr;       // null while disconnected
  pw_registry *registry = nullptr; // while the input's node is looked for
  pw_stream *stream = nullptr;   // made once the input is known to be there
  spa_hook core_hook{}, registry_hook{}, stream_hook{};
  std::string input; // empty: the default source
  WAVEFORMATEX format{};
  bool want_stream = true; // false for a count: the look at the nodes is all it wants
  int sync_seq = -1;       // the round trip that ends the look at the nodes
  bool is_source = false, is_sink = false; // what the input names, by the look
  bool reached = false;   // the daemon answered
  bool ready = false;     // the stream is there (for a count: the look is over)
  bool streaming = false; // the daemon runs the stream
  int failed = 0;         // a negative errno code once the connection or the stream failed
  pid_t made_by = 0;      // a child made by fork leaves its parent's connections alone
  // Between the data loop's thread, which fills it in the graph's wake-ups, and the
  // callback thread, which empties it; guarded by `staged_lock`, held for a copy only.
  std::mutex staged_lock;
  Ring staged;         // the oldest frames make room, as in the device's ring
  bool taking = false; // recording: frames are staged, else they go
  int wake_fd = -1;    // the device's eventfd, written when frames came
};

void drop_node(Node *n);

// ------------------------------------------------ the loops

// Waits up to `timeout_ms` (-1: as long as it takes) for the main loop, which watches the
// device's eventfd too once the callback thread has it, and runs what is due.
void step(Node *n, int timeout_ms) { pw_loop_iterate(n->loop, timeout_ms); }

void enter(Node *n) { pw_loop_enter(n->loop); }

void leave(Node *n) { pw_loop_leave(n->loop); }

// ------------------------------------------------ the stream

// Copies `frames` into `ring`, the oldest there making room.
void copy_into(Ring &ring, const uint8_t *bytes, size_t frames) {
  while (frames > 0) {
    size_t run;
    uint8_t *to = ring.room(frames, &run);
    std::memcpy(to, bytes, run * ring.frame_bytes);
    ring.added(run);
    bytes += run * ring.frame_bytes;
    frames -= run;
  }
}

// The graph's wake-up, on the data loop's thread: every buffer the stream holds is staged
// (while recording) and goes straight back to the daemon.
void on_process(void *data) {
  auto *n = static_cast<Node *>(data);
  int fd = -1;
  {
    std::lock_guard<std::mutex> hold(n->staged_lock);
    while (pw_buffer *b = n->pw->pw_stream_dequeue_buffer(n->stream)) {
      const spa_data &d = b->buffer->datas[0];
      if (n->taking && n->staged.capacity > 0 && d.data && d.chunk) {
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        copy_into(n->staged, static_cast<const uint8_t *>(d.data) + offset,
                  size / n->staged.frame_bytes);
        fd = n->wake_fd;
      }
      n->pw->pw_stream_queue_buffer(n->stream, b);
    }
  }
  if (fd >= 0) wake(fd);
}

void on_stream_state(void *data, pw_stream_state, pw_stream_state state, const char *) {
  auto *n = static_cast<Node *>(data);
  n->streaming = state == PW_STREAM_STATE_STREAMING;
  switch (state) {
  case PW_STREAM_STATE_PAUSED:
  case PW_STREAM_STATE_STREAMING:
    n->ready = true;
    break;
  case PW_STREAM_STATE_ERROR:
    n->failed = -EIO;
    break;
  case PW_STREAM_STATE_UNCONNECTED: // the daemon let it go: its node went away
    if (n->ready) n->failed = -ENOTCONN;
    break;
  default:
    break;
  }
}

const pw_stream_events stream_events = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_stream_state;
  e.process = on_process;
  return e;
}();

// The channels' places, in the wave format's order, for each count.
void place_channels(spa_audio_info_raw *info) {
  enum : uint32_t {
    M = SPA_AUDIO_CHANNEL_MONO, FL = SPA_AUDIO_CHANNEL_FL, FR = SPA_AUDIO_CHANNEL_FR,
    FC = SPA_AUDIO_CHANNEL_FC, LFE = SPA_AUDIO_CHANNEL_LFE, RL = SPA_AUDIO_CHANNEL_RL,
    RR = SPA_AUDIO_CHANNEL_RR, RC = SPA_AUDIO_CHANNEL_RC, SL = SPA_AUDIO_CHANNEL_SL,
    SR = SPA_AUDIO_CHANNEL_SR
  };
  static const uint32_t places[max_channels][max_channels] = {
      {M},
      {FL, FR},
      {FL, FR, FC},
      {FL, FR, RL, RR},
      {FL, FR, FC, RL, RR},
      {FL, FR, FC, LFE, RL, RR},
      {FL, FR, FC, LFE, RC, SL, SR},
      {FL, FR, FC, LFE, RL, RR, SL, SR}};
  const uint32_t channels = std::clamp<uint32_t>(info->channels, 1, max_channels);
  std::copy(places[channels - 1], places[channels - 1] + channels, info->position);
}

void make_stream(Node *n) {
  const std::unique_lock<std::mutex> loading = pipewire_loading(); // its converter
  const PipeWireApi *pw = n->pw;
  const WAVEFORMATEX &f = n->format;
  char latency[32];
  std::snprintf(latency, sizeof latency, "%llu/%u",
                static_cast<unsigned long long>(period_frames(f.nSamplesPerSec)),
                unsigned(f.nSamplesPerSec));
  pw_properties *props =
      pw->pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                            PW_KEY_NODE_LATENCY, latency, nullptr);
  if (!props) {
    n->failed = -ENOMEM;
    return;
  }
  if (!n->input.empty()) {
    // A sink's monitor, by the sink's name or with ".monitor" after it, as the sound
    // server's protocol names it.
    std::string target = n->input;
    if (n->is_sink && !n->is_source) {
      const std::string suffix = ".monitor";
      if (target.size() > suffix.size() &&
          target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0)
        target.resize(target.size() - suffix.size());
      pw->pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    }
    pw->pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
  }
  n->stream = pw->pw_stream_new(n->core, "Recording", props);
  if (!n->stream) {
    n->failed = -errno;
    return;
  }
  pw->pw_stream_add_listener(n->stream, &n->stream_hook, &stream_events, n);
  spa_audio_info_raw info{};
  info.format = f.wBitsPerSample == 8 ? spa_audio_format(SPA_AUDIO_FORMAT_U8)
                                      : spa_audio_format(SPA_AUDIO_FORMAT_S16_LE);
  info.rate = f.nSamplesPerSec;
  info.channels = f.nChannels;
  place_channels(&info);
  uint8_t room[1024];
  spa_pod_builder b;
  spa_pod_builder_init(&b, room, sizeof room);
  const spa_pod *params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  unsigned flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_INACTIVE |
                   PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS;
  if (!n->input.empty()) flags |= PW_STREAM_FLAG_DONT_RECONNECT; // the one named, or none
  const int rc = pw->pw_stream_connect(n->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                       pw_stream_flags(flags), params, 1);
  if (rc < 0) n->failed = rc;
}

// ------------------------------------------------ the connection

void drop_registry(Node *n) {
  if (!n->registry) return;
  spa_hook_remove(&n->registry_hook);
  n->pw->pw_proxy_destroy(reinterpret_cast<pw_proxy *>(n->registry));
  n->registry = nullptr;
}

void on_core_info(void *data, const pw_core_info *) { static_cast<Node *>(data)->reached = true; }

// The look at the nodes is over: the stream, when its input is there.
void on_core_done(void *data, uint32_t id, int seq) {
  auto *n = static_cast<Node *>(data);
  if (id != PW_ID_CORE || seq != n->sync_seq || n->ready || n->stream) return;
  n->reached = true;
  drop_registry(n);
  if (!n->input.empty() && !n->is_source && !n->is_sink)
    n->failed = -ENOENT;
  else if (!n->want_stream)
    n->ready = true;
  else
    make_stream(n);
}

void on_core_error(void *data, uint32_t id, int, int res, const char *) {
  auto *n = static_cast<Node *>(data);
  // The connection itself (a dead daemon says -EPIPE); others are the stream's, which says
  // so in its state.
  if (id == PW_ID_CORE) n->failed = res == -EPIPE || res >= 0 ? -ENOTCONN : res;
}

const pw_core_events core_events = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.info = on_core_info;
  e.done = on_core_done;
  e.error = on_core_error;
  return e;
}();

bool ends_with_monitor(const std::string &name, const char *node_name) {
  const size_t length = std::strlen(node_name);
  return name.size() == length + 8 && name.compare(0, length, node_name) == 0 &&
         name.compare(length, 8, ".monitor") == 0;
}

// A node: whether it is the input asked for, a source by its name or a sink by its name or
// its monitor's.
void on_global(void *data, uint32_t, uint32_t, const char *type, uint32_t,
               const spa_dict *props) {
  auto *n = static_cast<Node *>(data);
  if (!props || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
  const char *name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
  const char *media = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
  if (!name || !media) return;
  const bool source = std::strncmp(media, "Audio/Source", 12) == 0 ||
                      std::strcmp(media, "Audio/Duplex") == 0;
  const bool sink =
      std::strncmp(media, "Audio/Sink", 10) == 0 || std::strcmp(media, "Audio/Duplex") == 0;
  if (n->input == name) {
    n->is_source = n->is_source || source;
    n->is_sink = n->is_sink || sink;
  } else if (sink && ends_with_monitor(n->input, name)) {
    n->is_sink = true;
  }
}

const pw_registry_events registry_events = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = on_global;
  return e;
}();

// Drops the stream and the connection, without a word to the daemon.
void disconnect(Node *n) {
  const std::unique_lock<std::mutex> loading = pipewire_loading();
  const PipeWireApi *pw = n->pw;
  if (n->stream) {
    spa_hook_remove(&n->stream_hook);
    pw->pw_stream_destroy(n->stream);
    n->stream = nullptr;
  }
  drop_registry(n);
  if (n->core) {
    spa_hook_remove(&n->core_hook);
    pw->pw_core_disconnect(n->core);
    n->core = nullptr;
  }
  n->ready = n->streaming = false;
  n->is_source = n->is_sink = false;
  n->sync_seq = -1;
}

// Starts connecting, and the look at the nodes; the loops do the rest.  0, or a negative
// errno code with nothing left.
int connect(Node *n) {
  n->failed = 0;
  n->ready = false;
  // Fails at once without a daemon's socket (EHOSTDOWN): a dead daemon costs nothing.
  n->core = n->pw->pw_context_connect(n->context, nullptr, 0);
  if (!n->core) return name_the_cause(-errno);
  pw_core_add_listener(n->core, &n->core_hook, &core_events, n);
  n->registry = pw_core_get_registry(n->core, PW_VERSION_REGISTRY, 0);
  if (!n->registry) {
    const int rc = -errno;
    disconnect(n);
    return name_the_cause(rc);
  }
  pw_registry_add_listener(n->registry, &n->registry_hook, &registry_events, n);
  n->sync_seq = pw_core_sync(n->core, PW_ID_CORE, 0);
  return 0;
}

// The data loop's thread as it runs its loop: whether it does, and a timer that wakes it
// every millisecond, so that a stop it takes in its loop's stead while it is between two
// waits is seen all the same (else it waits for ever, and the stop with it: a thread just
// started, as a count's, is often there).  Handed to that thread and back through atomics:
// the invoke's own hand-off is the library's, which the sanitizer does not see.
struct Waking {
  std::atomic<pw_loop *> loop{nullptr};
  std::atomic<spa_source *> timer{nullptr};
  std::atomic<bool> looping{false};
};

void on_waking(void *, uint64_t) {}

int start_waking(spa_loop *, bool async, uint32_t, const void *, size_t, void *userdata) {
  auto *w = static_cast<Waking *>(userdata);
  if (!async) return 0;
  pw_loop *loop = w->loop.load();
  spa_source *timer = pw_loop_add_timer(loop, on_waking, nullptr);
  if (timer) {
    timespec every{0, 1000000};
    pw_loop_update_timer(loop, timer, &every, &every, false);
  }
  w->timer = timer;
  w->looping = true;
  return 0;
}

// Stops the data loop's thread, waking it on a timer until it has.  False when it does not
// run its loop within 20 ms (the process ends, and the thread waits for the loader): then it
// is not stopped, which would wait for it.  Under `pipewire_loading`.
bool stop_data_thread(Node *n) {
  Waking waking;
  waking.loop.store(n->data);
  for (int tries = 0; tries < 200 && !waking.looping; ++tries) {
    pw_loop_invoke(n->data, start_waking, 0, nullptr, 0, true, &waking);
    if (!waking.looping) usleep(100);
  }
  if (!waking.looping) return false;
  n->pw->pw_data_loop_stop(n->pw->pw_context_get_data_loop(n->context));
  if (spa_source *timer = waking.timer.load()) pw_loop_destroy_source(n->data, timer);
  return true;
}

// A connection's two loops and its context, the main loop entered by the calling thread;
// null when they could not be made.  The context starts the data loop's thread.
Node *new_node(const PipeWireApi *pw) {
  auto *n = new (std::nothrow) Node;
  if (!n) return nullptr;
  n->pw = pw;
  n->made_by = getpid();
  const std::unique_lock<std::mutex> loading = pipewire_loading();
  n->loop = pw->pw_loop_new(nullptr);
  if (n->loop) n->context = pw->pw_context_new(n->loop, nullptr, 0);
  if (!n->context) {
    if (n->loop) pw->pw_loop_destroy(n->loop);
    delete n;
    return nullptr;
  }
  n->data = pw->pw_data_loop_get_loop(pw->pw_context_get_data_loop(n->context));
  enter(n);
  return n;
}

// Frees a node the calling thread has entered.  The data loop is the context's, and goes
// with it, once its thread stopped; one that would not stop is left, with its context.
void drop_node(Node *n) {
  disconnect(n);
  const std::unique_lock<std::mutex> loading = pipewire_loading();
  const bool stopped = stop_data_thread(n);
  if (stopped) n->pw->pw_context_destroy(n->context);
  leave(n);
  if (stopped) n->pw->pw_loop_destroy(n->loop);
  delete n;
}

// ------------------------------------------------ connecting within the give-up window

struct Connecting {
  static int connect(Node *n) { return sonvel_platform::connect(n); }
  static bool connected(Node *n) { return n->core != nullptr; }
  static void step(Node *n, int timeout_ms) { sonvel_platform::step(n, timeout_ms); }
  static void discard(Node *n) { drop_node(n); }
};
GiveUpWindow<Node, Connecting> window;

// The client library, unless the tests hide it.
const PipeWireApi *library() {
  const TestSeam *seam = test_seam.load();
  return seam && seam->library_hidden() ? nullptr : pipewire_api();
}

// Whether there is no socket where the client library looks for the daemon (PIPEWIRE_REMOTE,
// a path or a name, else "pipewire-0", in the first runtime folder set): then nothing of the
// library is made, and a machine without PipeWire loses nothing to it.
bool no_daemon_socket() {
  const char *remote = std::getenv("PIPEWIRE_REMOTE");
  const std::string name = remote && *remote ? remote : "pipewire-0";
  std::string path = name;
  if (name[0] != '/') {
    const char *dir = nullptr;
    for (const char *variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"})
      if (!dir) dir = std::getenv(variable);
    if (!dir) return true;
    path = std::string(dir) + "/" + name;
  }
  struct stat st;
  return stat(path.c_str(), &st) != 0;
}

int node_open(const std::string &input, const WAVEFORMATEX *format, int answer_ms,
              int bound_ms, Node **out, bool *reached) {
  *out = nullptr;
  *reached = false;
  if (no_daemon_socket()) return -EHOSTDOWN;
  const PipeWireApi *pw = library();
  if (!pw) return -ELIBACC;
  Node *n = new_node(pw);
  if (!n) return name_the_cause(-ENOMEM);
  n->input = input;
  n->want_stream = format != nullptr;
  if (format) n->format = *format;
  const int64_t start = now_ms();
  const int rc = window.connect_and_wait(n, start + answer_ms, start + bound_ms);
  *reached = n->reached;
  if (rc < 0 || !format) {
    window.put_away(n);
    return rc;
  }
  leave(n); // the callback thread's from now on
  *out = n;
  return 0;
}

int probe(const std::string &input, int answer_ms, int bound_ms, bool *reached) {
  Node *none;
  return node_open(input, nullptr, answer_ms, bound_ms, &none, reached);
}

// ------------------------------------------------ the callback thread

// A device's stream, and the callback thread's own state.
struct Reader {
  Device *d = nullptr;
  Node *n = nullptr;
  Ring *ring = nullptr; // the device's
  std::vector<WAVEHDR *> full;
  bool running = false; // as the device was at the last look at the commands
  bool dead = false;    // no connection: made again while running, at `pace`
  ReopenPace pace;
  bool activated = false; // the stream was asked to run since it was made or halted
  spa_source *woken = nullptr; // the device's eventfd, watched by the main loop
};

Reader *reader(void *state) { return static_cast<Reader *>(state); }

// Frames are staged from now on (`taking`), or go; either way none from before stay.
void set_taking(Node *n, bool taking) {
  std::lock_guard<std::mutex> hold(n->staged_lock);
  n->taking = taking;
  n->staged.clear();
}

// Fresh sound from now on: what the stream holds goes, and the daemon runs it.
void start_stream(Reader &r) {
  Node *n = r.n;
  if (!n->ready || r.activated) return; // started once it is
  set_taking(n, true);
  n->pw->pw_stream_flush(n->stream, false);
  n->pw->pw_stream_set_active(n->stream, true);
  r.activated = true;
}

void halt_stream(Reader &r) {
  Node *n = r.n;
  set_taking(n, false);
  if (n->ready && r.activated) n->pw->pw_stream_set_active(n->stream, false);
  r.activated = false;
}

// Keeps the connection: a failed one is dropped, and made again while running.
void upkeep(Reader &r) {
  Node *n = r.n;
  if (n->failed) {
    disconnect(n);
    n->failed = 0;
    r.dead = true;
    r.activated = false;
    r.pace.failed();
  }
  if (r.dead && r.running && r.pace.due()) {
    if (connect(n) == 0)
      r.dead = false;
    else
      r.pace.failed();
  }
  if (n->ready && r.running && !r.activated) start_stream(r);
}

int open_op(const std::string &input, const WAVEFORMATEX &format, int answer_ms, int bound_ms,
            void **state, bool *reached) {
  *state = nullptr;
  auto *r = new (std::nothrow) Reader;
  if (!r) return name_the_cause(-ENOMEM);
  const int rc = node_open(input, &format, answer_ms, bound_ms, &r->n, reached);
  if (rc < 0) {
    delete r;
    return rc;
  }
  *state = r;
  return 0;
}

void discard(void *state) {
  Reader *r = reader(state);
  enter(r->n);
  drop_node(r->n);
  delete r;
}

void woken_by_command(void *, int fd, uint32_t) { drain_wake(fd); }

size_t begin(void *state, Device *d, Ring *ring) {
  Reader &r = *reader(state);
  r.d = d;
  r.ring = ring;
  enter(r.n);
  r.woken = pw_loop_add_io(r.n->loop, d->wake_fd, SPA_IO_IN, false, woken_by_command, nullptr);
  const uint32_t rate = d->format.nSamplesPerSec;
  const size_t frames = size_t(std::max(ring_frames(rate), period_frames(rate)));
  std::lock_guard<std::mutex> hold(r.n->staged_lock);
  r.n->staged.reset(frames, d->frame_bytes);
  r.n->wake_fd = d->wake_fd;
  return frames;
}

void steer(void *state, const Taken &taken) {
  Reader &r = *reader(state);
  steer_stream(taken, &r.running, &r.pace, [&r] { start_stream(r); }, [&r] { halt_stream(r); });
}

bool started(void *state) {
  Reader &r = *reader(state);
  upkeep(r);
  return r.n->streaming;
}

void wait_start(void *state, int left_ms) {
  Reader &r = *reader(state);
  step(r.n, int(std::min<int64_t>(left_ms, r.dead ? r.pace.next_ms - now_ms() : left_ms)));
}

void close(void *state) { disconnect(reader(state)->n); }

// The staged frames go on into the device's ring: an empty one (the buffers took all it
// held) changes places with the staging ring, as large, without a copy; else they are
// copied after what it holds, its oldest making room, so that after a hold longer than the
// rings the newest are kept.
bool pull_op(void *state) {
  Reader &r = *reader(state);
  upkeep(r);
  {
    std::lock_guard<std::mutex> hold(r.n->staged_lock);
    Ring &staged = r.n->staged;
    if (r.ring->count == 0) std::swap(*r.ring, staged);
    while (staged.count > 0) {
      size_t run;
      uint8_t *to = r.ring->room(staged.count, &run);
      r.ring->added(staged.take(to, run));
    }
  }
  fill_buffers(r.d, *r.ring, r.full, 0);
  return true;
}

// Commands, buffers and staged frames wake the thread through the eventfd: no timer while
// connected.
bool wait(void *state) {
  Reader &r = *reader(state);
  // (Without its watch, out of memory, the eventfd is looked at on a timer.)
  int timeout = r.woken ? -1 : command_recheck_ms;
  if (r.dead && r.running) timeout = r.pace.wait_ms();
  step(r.n, timeout);
  return true;
}

void end(void *state, bool) {
  Reader *r = reader(state);
  if (r->woken) pw_loop_destroy_source(r->n->loop, r->woken);
  drop_node(r->n);
  delete r;
}

} // namespace

const SourceOps pipewire_source = {probe,   open_op, discard, begin, steer, started,
                                   wait_start, close, pull_op, wait,  end,   nullptr};

} // namespace sonvel_platform
