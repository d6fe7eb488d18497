// The layer's second source: the sound server's own protocol (PulseAudio's, which PipeWire's
// server speaks too), used for a device's whole life when it was opened on it.
//
// One thread per device and no other.  The device's callback thread runs a loop of the client
// library of its own, so that every call of it is made there and none waits for the server:
// commands, a server that dies or freezes, and the frames all come through the same poll.
// Counting and opening run such a loop on the application's thread, within their bounds.
//
// A recording opened without a chosen input goes to the server's default source and moves
// with it, as the server moves streams nobody placed.  A chosen source is never swapped for
// another: its stream may not be moved, and when the source goes it is asked for again by
// name.  A connection that dies is made again at a bounded pace while the device is started,
// into the same buffers.
//
// Sound is fresh after a start, a move and a connection made again: of a backlog a source
// kept meanwhile (a pipe's writer ran ahead) only the newest frames stay.  A program that
// holds its callback past the ring loses the oldest sound in one gap.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "give_up_window.h"
#include "layer.h"
#include "pulse_library.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace sonvel_platform {

// A connection to the server, with its loop and, once it is up, the stream.  Owned by the
// application's thread while it opens or counts, by the device's callback thread after.
struct ServerStream {
  const PulseApi *pa = nullptr;
  pa_mainloop *loop = nullptr;
  pa_context *context = nullptr; // null while disconnected
  pa_stream *stream = nullptr;   // made once the connection is up
  std::string input;             // empty: the default source
  WAVEFORMATEX format{};
  bool want_stream = true; // false for a count: the connection is all it wants
  bool reached = false;    // the server answered (its reply to the authentication came)
  bool ready = false;      // the stream is there (for a count: the connection)
  int failed = 0;          // a negative errno code once the connection or the stream failed
  pid_t made_by = 0;       // a child made by fork leaves its parent's connections alone
};

namespace {

constexpr size_t max_frame_bytes = max_channels * 2;
// What the server keeps for the stream while the callback thread does not read it (the
// program holds its callback): a late program's sound within it loses only its oldest.
constexpr unsigned server_queue_ms = 4 * ring_ms;

int errno_from_pulse(int error) {
  switch (error) {
  case PA_ERR_NOENTITY:
    return -ENOENT;
  case PA_ERR_CONNECTIONREFUSED:
    return -ECONNREFUSED;
  case PA_ERR_TIMEOUT:
    return -ETIMEDOUT;
  case PA_ERR_INVALID:
  case PA_ERR_NOTSUPPORTED:
    return -EINVAL;
  case PA_ERR_ACCESS:
  case PA_ERR_AUTHKEY:
    return -EACCES;
  case PA_ERR_BUSY:
    return -EBUSY;
  case PA_OK:
  case PA_ERR_CONNECTIONTERMINATED:
  case PA_ERR_KILLED: // the source went away with the stream
    return -ENOTCONN;
  default:
    return -EIO;
  }
}

void server_discard(ServerStream *s);

int context_error(const ServerStream *s) {
  return errno_from_pulse(s->context ? s->pa->pa_context_errno(s->context) : PA_OK);
}

void stream_state(pa_stream *stream, void *userdata) {
  auto *s = static_cast<ServerStream *>(userdata);
  switch (s->pa->pa_stream_get_state(stream)) {
  case PA_STREAM_READY:
    s->ready = true;
    break;
  case PA_STREAM_FAILED:
  case PA_STREAM_TERMINATED:
    s->failed = context_error(s);
    break;
  default:
    break;
  }
}

void make_stream(ServerStream *s) {
  const PulseApi *pa = s->pa;
  const WAVEFORMATEX &f = s->format;
  pa_sample_spec spec{};
  spec.format = f.wBitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
  spec.rate = f.nSamplesPerSec;
  spec.channels = uint8_t(f.nChannels);
  pa_channel_map map;
  pa->pa_channel_map_init_extend(&map, f.nChannels, PA_CHANNEL_MAP_DEFAULT);
  s->stream = pa->pa_stream_new(s->context, "Recording", &spec, &map);
  if (!s->stream) {
    s->failed = context_error(s);
    return;
  }
  pa->pa_stream_set_state_callback(s->stream, stream_state, s);
  // Frames come a period at a time, as from the PCM on the ALSA path.  What the layer's ring
  // has no room for waits in the client library and the server.
  // (The stream was made: the rate is one the server takes, so these fit.)
  pa_buffer_attr attr;
  attr.maxlength =
      uint32_t(uint64_t(f.nSamplesPerSec) * server_queue_ms / 1000 * f.nBlockAlign);
  attr.fragsize = uint32_t(period_frames(f.nSamplesPerSec) * f.nBlockAlign);
  attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
  unsigned flags = PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY;
  if (!s->input.empty()) flags |= PA_STREAM_DONT_MOVE; // the one named, or none
  if (pa->pa_stream_connect_record(s->stream, s->input.empty() ? nullptr : s->input.c_str(), &attr,
                                   pa_stream_flags_t(flags)) < 0)
    s->failed = context_error(s);
}

void context_state(pa_context *context, void *userdata) {
  auto *s = static_cast<ServerStream *>(userdata);
  switch (s->pa->pa_context_get_state(context)) {
  case PA_CONTEXT_SETTING_NAME: // a frozen server accepts a connection, but never gets here
    s->reached = true;
    break;
  case PA_CONTEXT_READY:
    s->reached = true;
    if (s->want_stream)
      make_stream(s);
    else
      s->ready = true;
    break;
  case PA_CONTEXT_FAILED:
  case PA_CONTEXT_TERMINATED:
    s->failed = context_error(s);
    break;
  default:
    break;
  }
}

// Drops the stream and the connection, without a word to the server.
void disconnect(ServerStream *s) {
  const PulseApi *pa = s->pa;
  if (s->stream) {
    pa->pa_stream_set_state_callback(s->stream, nullptr, nullptr);
    pa->pa_stream_disconnect(s->stream);
    pa->pa_stream_unref(s->stream);
    s->stream = nullptr;
  }
  if (s->context) {
    pa->pa_context_set_state_callback(s->context, nullptr, nullptr);
    pa->pa_context_disconnect(s->context);
    pa->pa_context_unref(s->context);
    s->context = nullptr;
  }
  s->ready = false;
}

// Starts connecting; the loop does the rest.  0, or a negative errno code with nothing left.
int connect(ServerStream *s) {
  s->failed = 0;
  s->ready = false;
  s->context = s->pa->pa_context_new(s->pa->pa_mainloop_get_api(s->loop),
                                      program_invocation_short_name);
  // Refused when short of memory, and in a child of a process that used the library: it
  // serves no forked child.
  if (!s->context) return name_the_cause(-ENOTSUP);
  s->pa->pa_context_set_state_callback(s->context, context_state, s);
  // Never starts a server: a machine without one records through ALSA.
  if (s->pa->pa_context_connect(s->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const int rc = context_error(s);
    disconnect(s);
    return name_the_cause(rc);
  }
  return 0;
}

// Waits up to `timeout_ms` (-1: as long as it takes) for what the loop watches, and handles
// it.
void step(ServerStream *s, int timeout_ms) {
  const PulseApi *pa = s->pa;
  if (pa->pa_mainloop_prepare(s->loop, timeout_ms < 0 ? -1 : timeout_ms * 1000) >= 0 &&
      pa->pa_mainloop_poll(s->loop) >= 0)
    pa->pa_mainloop_dispatch(s->loop);
}

// Connecting within the give-up window (give_up_window.h).
struct Connecting {
  static int connect(ServerStream *s) { return sonvel_platform::connect(s); }
  static bool connected(ServerStream *s) { return s->context != nullptr; }
  static void step(ServerStream *s, int timeout_ms) { sonvel_platform::step(s, timeout_ms); }
  static void discard(ServerStream *s) { server_discard(s); }
};
GiveUpWindow<ServerStream, Connecting> window;

// The client library, unless the tests hide it.
const PulseApi *library() {
  const TestSeam *seam = test_seam.load();
  return seam && seam->library_hidden() ? nullptr : pulse_api();
}

ServerStream *new_stream(const PulseApi *pa) {
  auto *s = new (std::nothrow) ServerStream;
  if (!s) return nullptr;
  s->pa = pa;
  s->made_by = getpid();
  s->loop = pa->pa_mainloop_new();
  if (!s->loop) {
    delete s;
    return nullptr;
  }
  return s;
}

// ------------------------------------------------ the callback thread

// A paced wait ends this long before its frames are due, so that the message completing
// them wakes the thread as it would unpaced (no lag added), and its clock runs this much
// fast: it is anchored again on that message.
constexpr int64_t pace_margin_ns = -300000;
constexpr int64_t pace_lead_per_mille = 20;

// A device's stream, and the callback thread's own state.  Made by the open, the callback
// thread's from its start.
struct Reader {
  Device *d = nullptr;
  ServerStream *s = nullptr;
  Ring *ring = nullptr; // the device's
  std::vector<WAVEHDR *> full;
  pa_io_event *woken = nullptr; // the device's eventfd, watched by the loop
  bool running = false;    // as the device was at the last look at the commands
  bool dead = false;       // no connection: made again while running, at `pace`
  ReopenPace pace;
  bool was_ready = false;  // the stream's readiness was seen
  // Fresh sound after a start: bytes count once the server has taken the last uncork, asked
  // for after a flush of what it held.
  unsigned uncorks_sent = 0, uncorks_done = 0;
  bool taking = false;
  uint8_t carry[max_frame_bytes]; // the start of a frame split between two chunks
  size_t carried = 0;
  size_t peeked = 0; // bytes of the stream's oldest chunk already in the ring
  // Frames that waited for room may stay in the client library up to this (bytes); past it
  // the ring's oldest frames make room.
  size_t library_allow = 0;
  // After a start, a move or a connection made again (fresh: what came up to a burst's end
  // goes, for the server may have dropped the burst's newest frames, and what follows is
  // of the present), and after the program held the thread past the ring (all kept that
  // fits): frames wait in the ring, none handed to a buffer, until a burst is over.
  bool settling = false, fresh = false;
  int64_t burst_ms = 0;    // while settling: the last burst seen, or the settle's start
  int64_t looked_ms = 0;   // the last look at the stream
  size_t left_bytes = 0;   // what the client library held after that look
  // Frames taken from the stream since the last settle; when its first frame came, by the
  // source's clock (`clock_ns`), found again at `anchor_ns`; whether the last wait slept
  // until `paced_need` frames were due, and whether it came too early.
  uint64_t received = 0;
  int64_t clock_ns = 0, anchor_ns = 0, woke_ns = 0; // woke_ns: the end of the last wait
  bool anchored = false, paced = false, after_early = false;
  uint64_t message_frames = 0; // what the last message that woke the thread brought
  bool commanded = false; // the last wait ended for a command or a buffer
  size_t paced_need = 0;
  // What the last pull left for the wait: the frames the front buffer still needs (0: no
  // buffer waits), those the ring gave the buffers, those the stream gave, and whether
  // frames still wait for room.
  size_t need = 0, moved = 0;
  uint64_t got = 0;
  bool waiting = false;
};

// Frames wait in the ring, and nothing reaches a buffer, until a burst is over.
void settle(Reader &r, bool fresh) {
  r.settling = true;
  r.anchored = r.paced = r.after_early = false;
  r.received = r.message_frames = 0;
  r.fresh = fresh;
  r.burst_ms = r.looked_ms = now_ms();
  // Fresh: what the client library holds counts as come in a burst.
  const size_t readable = r.s->ready ? r.s->pa->pa_stream_readable_size(r.s->stream) : 0;
  r.left_bytes = fresh || readable == size_t(-1) ? 0 : readable;
}

// Moves frames of `bytes` into the ring; with `make_room` all of them, the oldest in the
// ring going, else as far as it has room.  The bytes taken.
size_t take_bytes(Reader &r, const uint8_t *bytes, size_t size, bool make_room) {
  const size_t frame = r.d->frame_bytes;
  auto room_left = [&r, make_room] {
    return make_room ? r.ring->capacity : r.ring->capacity - r.ring->count;
  };
  size_t taken = 0;
  if (r.carried > 0) {
    if (room_left() == 0) return 0;
    const size_t n = std::min(size, frame - r.carried);
    std::memcpy(r.carry + r.carried, bytes, n);
    r.carried += n;
    taken = n;
    if (r.carried < frame) return taken;
    size_t run;
    std::memcpy(r.ring->room(1, &run), r.carry, frame);
    r.ring->added(1);
    ++r.received;
    r.carried = 0;
  }
  size_t frames = (size - taken) / frame;
  if (make_room && frames > r.ring->capacity) {
    // Only the newest of it stays.
    taken += (frames - r.ring->capacity) * frame;
    r.received += frames - r.ring->capacity;
    frames = r.ring->capacity;
  }
  frames = std::min(frames, room_left());
  while (frames > 0) {
    size_t run;
    uint8_t *to = r.ring->room(frames, &run);
    std::memcpy(to, bytes + taken, run * frame);
    r.ring->added(run);
    r.received += run;
    taken += run * frame;
    frames -= run;
  }
  // The start of a frame that ends in the next chunk.
  const size_t left = size - taken;
  if (left > 0 && left < frame && room_left() > 0) {
    std::memcpy(r.carry, bytes + taken, left);
    r.carried = left;
    taken = size;
  }
  return taken;
}

// Moves what the stream holds into the ring.  While the ring is full the rest waits in the
// client library, up to `library_allow`, so that a burst (a server that stalled) is not cut;
// past that the oldest frames go, so that what follows one clean gap is the present.  While
// settling a fresh start, a burst goes.  What comes while not
// recording, and holes (frames the server lost), go.  True when frames still wait for room.
bool pull(Reader &r) {
  ServerStream *s = r.s;
  if (!s->ready) return false;
  const PulseApi *pa = s->pa;
  const size_t frame = r.d->frame_bytes;
  const int64_t now = now_ms();
  size_t readable = pa->pa_stream_readable_size(s->stream);
  if (readable == size_t(-1)) readable = 0;
  bool burst = false;
  if (r.settling) {
    // More came than the time since the last look explains, with a period to spare.
    const uint64_t came = readable > r.left_bytes ? (readable - r.left_bytes) / frame : 0;
    const uint64_t explained = uint64_t(now - r.looked_ms) * r.d->format.nSamplesPerSec / 1000 +
                               period_frames(r.d->format.nSamplesPerSec);
    burst = came > explained;
    if (burst) r.burst_ms = now;
  }
  r.looked_ms = now;
  size_t left = readable;
  bool waiting = false;
  for (;;) {
    const void *data;
    size_t size;
    if (pa->pa_stream_peek(s->stream, &data, &size) != 0 || size == 0) break;
    if (data && r.taking) {
      const bool make_room = r.settling || left > r.library_allow;
      r.peeked += take_bytes(r, static_cast<const uint8_t *>(data) + r.peeked, size - r.peeked,
                             make_room);
      if (r.peeked < size) {
        waiting = true;
        break;
      }
    }
    pa->pa_stream_drop(s->stream);
    left -= std::min(left, size);
    r.peeked = 0;
  }
  r.left_bytes = left;
  if (burst && r.fresh) r.ring->clear();
  return waiting;
}

void uncorked(pa_stream *stream, int, void *userdata) {
  auto &r = *static_cast<Reader *>(userdata);
  ++r.uncorks_done;
  r.taking = r.running && r.uncorks_done == r.uncorks_sent;
  if (!r.taking) return;
  // What came before the server started again is from before the start: it goes.
  const PulseApi *pa = r.s->pa;
  const void *data;
  size_t size;
  while (pa->pa_stream_peek(stream, &data, &size) == 0 && size > 0)
    pa->pa_stream_drop(stream);
  r.peeked = 0;
  r.carried = 0;
  r.ring->clear(); // from before a long hold (a start emptied it already)
  // A source that kept a backlog (a pipe's writer ran ahead) sends it now: only its newest
  // frames are of the present.
  settle(r, true);
}

// The server moved the stream to another source, whose backlog comes first.
void moved(pa_stream *, void *userdata) {
  auto &r = *static_cast<Reader *>(userdata);
  if (r.taking) settle(r, true);
}

void drop_operation(const PulseApi *pa, pa_operation *op) {
  if (op) pa->pa_operation_unref(op);
}

// Fresh sound from now on: what the server holds goes, and bytes count once it has started.
void start_stream(Reader &r) {
  ServerStream *s = r.s;
  r.taking = false;
  r.settling = false;
  r.carried = 0;
  if (!s->ready) return; // started once it is
  s->pa->pa_stream_set_moved_callback(s->stream, moved, &r);
  drop_operation(s->pa, s->pa->pa_stream_flush(s->stream, nullptr, nullptr));
  drop_operation(s->pa, s->pa->pa_stream_cork(s->stream, 0, uncorked, &r));
  ++r.uncorks_sent;
}

void halt_stream(Reader &r) {
  ServerStream *s = r.s;
  r.taking = false;
  r.settling = false;
  r.carried = 0;
  if (s->ready) drop_operation(s->pa, s->pa->pa_stream_cork(s->stream, 1, nullptr, nullptr));
}

// The program held the thread in its callback for `held_ms`: what the server kept meanwhile
// comes at once.  Within the ring all of it is kept; past the server's own queue the server
// dropped the newest, so that nothing it still holds is of the present: it all goes.
void after_held(Reader &r, int64_t held_ms) {
  if (!r.taking || held_ms <= int64_t(ring_ms)) return;
  if (held_ms >= int64_t(server_queue_ms) * 3 / 4)
    start_stream(r);
  else
    settle(r, false);
}

// Keeps the connection: a failed one is dropped, and made again while running.
void upkeep(Reader &r) {
  ServerStream *s = r.s;
  if (s->failed) {
    disconnect(s);
    s->failed = 0;
    r.dead = true;
    r.pace.failed();
    r.was_ready = r.taking = r.settling = false;
    r.uncorks_sent = r.uncorks_done = 0;
    r.peeked = 0;
  }
  if (r.dead && r.running && r.pace.due()) {
    if (connect(s) == 0)
      r.dead = false;
    else
      r.pace.failed();
  }
  if (s->ready && !r.was_ready) {
    r.was_ready = true;
    if (r.running) start_stream(r);
  }
}

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waits up to `ns` for the device's eventfd (a command or a buffer), leaving the server's
// messages for the next step.
void wait_for_command(int fd, int64_t ns) {
  pollfd p{fd, POLLIN, 0};
  const timespec left{time_t(ns / 1000000000), long(ns % 1000000000)};
  ppoll(&p, 1, &left, nullptr);
}

void woken_by_command(pa_mainloop_api *, pa_io_event *, int fd, pa_io_event_flags_t,
                      void *userdata) {
  static_cast<Reader *>(userdata)->commanded = true;
  drain_wake(fd);
}

// The server sends a period in several messages: rather than wake for each, the thread
// sleeps until just before the front buffer's frames are due (woken sooner only by a command
// or a buffer), then wakes on the message that completes them and takes every message at
// once.  When they are due comes from the source's clock: every frame came before the wake
// that found it, so the earliest such time is its start; the clock runs a little fast, and
// the message after each paced wait anchors it again.  `need`: what the front buffer still
// needs (0: none waits); `moved`, `got`: the frames the buffers took, and the stream gave,
// since the last wait.  True when it waited.
bool paced_wait(Reader &r, size_t need, size_t moved, uint64_t got, bool waiting) {
  const bool too_early = r.paced && moved < r.paced_need;
  const uint32_t rate = r.d->format.nSamplesPerSec;
  if (!r.paced && !r.commanded && got > 0) r.message_frames = got;
  if (r.received > 0 && !r.commanded) {
    const int64_t start = r.woke_ns - int64_t(r.received * 1000000000ull / rate);
    if (!r.anchored || r.after_early || start < r.clock_ns) {
      r.clock_ns = start;
      r.anchor_ns = r.woke_ns;
      r.anchored = true;
    }
  }
  r.after_early = too_early;
  r.paced = false;
  // A server that sends a period at once wakes the thread once a period anyway.
  const bool split = r.message_frames > 0 && 2 * r.message_frames <= need;
  if (!r.taking || r.settling || waiting || !r.s->ready || !r.anchored || !split || too_early)
    return false;
  // (A buffer waits, so the ring gave it all it held.)
  const int64_t now = now_ns();
  const int64_t due = r.clock_ns + int64_t((r.received + need) * 1000000000ull / rate) +
                      pace_margin_ns - (now - r.anchor_ns) * pace_lead_per_mille / 1000;
  r.paced = true;
  r.paced_need = need;
  wait_for_command(r.d->wake_fd, std::clamp<int64_t>(due - now, 0, poll_bound_ms * 1000000ll));
  r.woke_ns = now_ns();
  r.commanded = false;
  step(r.s, 0);
  return true;
}

int server_probe(const std::string &input, int answer_ms, int bound_ms, bool *reached) {
  *reached = false;
  const PulseApi *pa = library();
  if (!pa) return -ELIBACC;
  ServerStream *s = new_stream(pa);
  if (!s) return name_the_cause(-ENOMEM);
  s->want_stream = false;
  const int64_t start = now_ms();
  const int64_t deadline = start + bound_ms;
  int rc = window.connect_and_wait(s, start + answer_ms, deadline);
  *reached = s->reached;
  if (rc == 0 && !input.empty()) {
    // -1: no such source, 1: there is.
    int found = 0;
    auto seen = [](pa_context *, const pa_source_info *info, int eol, void *userdata) {
      int &found = *static_cast<int *>(userdata);
      if (info)
        found = 1;
      else if (eol != 0 && found == 0)
        found = -1;
    };
    drop_operation(pa, pa->pa_context_get_source_info_by_name(s->context, input.c_str(), seen,
                                                              &found));
    rc = window.run_until(s, deadline, [&found] { return found != 0; });
    if (rc == 0 && found < 0) rc = -ENOENT;
  }
  window.put_away(s);
  return rc;
}

int server_open(const std::string &input, const WAVEFORMATEX &format, int answer_ms,
                int bound_ms, ServerStream **out, bool *reached) {
  *out = nullptr;
  *reached = false;
  const PulseApi *pa = library();
  if (!pa) return -ELIBACC;
  ServerStream *s = new_stream(pa);
  if (!s) return name_the_cause(-ENOMEM);
  s->input = input;
  s->format = format;
  const int64_t start = now_ms();
  int rc = window.connect_and_wait(s, start + answer_ms, start + bound_ms);
  *reached = s->reached;
  if (rc < 0) {
    window.put_away(s);
    return rc;
  }
  *out = s;
  return 0;
}

void server_discard(ServerStream *s) {
  if (!s) return;
  disconnect(s);
  s->pa->pa_mainloop_free(s->loop);
  delete s;
}

Reader *reader(void *state) { return static_cast<Reader *>(state); }

int open_op(const std::string &input, const WAVEFORMATEX &format, int answer_ms, int bound_ms,
            void **state, bool *reached) {
  *state = nullptr;
  auto *r = new (std::nothrow) Reader;
  if (!r) return name_the_cause(-ENOMEM);
  const int rc = server_open(input, format, answer_ms, bound_ms, &r->s, reached);
  if (rc < 0) {
    delete r;
    return rc;
  }
  *state = r;
  return 0;
}

void discard(void *state) {
  Reader *r = reader(state);
  server_discard(r->s);
  delete r;
}

size_t begin(void *state, Device *d, Ring *ring) {
  Reader &r = *reader(state);
  r.d = d;
  r.ring = ring;
  const uint32_t rate = d->format.nSamplesPerSec;
  const size_t frames = size_t(std::max(ring_frames(rate), period_frames(rate)));
  r.library_allow = frames * d->frame_bytes;
  r.was_ready = r.s->ready;
  pa_mainloop_api *api = r.s->pa->pa_mainloop_get_api(r.s->loop);
  r.woken = api->io_new(api, d->wake_fd, PA_IO_EVENT_INPUT, woken_by_command, &r);
  return frames;
}

void steer(void *state, const Taken &taken) {
  Reader &r = *reader(state);
  steer_stream(taken, &r.running, &r.pace, [&r] { start_stream(r); }, [&r] { halt_stream(r); });
}

bool started(void *state) {
  Reader &r = *reader(state);
  upkeep(r);
  return r.taking;
}

void wait_start(void *state, int left_ms) {
  Reader &r = *reader(state);
  step(r.s, int(std::min<int64_t>(left_ms, r.dead ? r.pace.next_ms - now_ms() : left_ms)));
}

void close(void *state) { disconnect(reader(state)->s); }

// Frames that waited for room go on into the buffers the ring just filled.
bool pull_op(void *state) {
  Reader &r = *reader(state);
  upkeep(r);
  r.need = 0;
  r.moved = 0;
  const uint64_t received_before = r.received;
  bool waiting = true;
  while (waiting) {
    waiting = pull(r);
    if (r.settling) {
      if (now_ms() - r.burst_ms < settle_ms) break;
      r.settling = false;
    }
    const size_t held = r.ring->count;
    const int64_t before = now_ms();
    r.need = fill_buffers(r.d, *r.ring, r.full, 0);
    after_held(r, now_ms() - before);
    r.moved += held - std::min(held, r.ring->count);
    waiting = waiting && r.ring->count < held && r.taking && !r.settling;
  }
  r.waiting = waiting;
  // (A settle counts afresh from 0.)
  r.got = r.received >= received_before ? r.received - received_before : r.received;
  return true;
}

bool wait(void *state) {
  Reader &r = *reader(state);
  if (paced_wait(r, r.need, r.moved, r.got, r.waiting)) return true;
  // Commands and buffers wake the loop through the eventfd: no timer while connected (a
  // timed poll costs a timer in the kernel each wake), but while a burst settles.
  int timeout = -1;
  if (r.settling) timeout = int(std::max<int64_t>(1, r.burst_ms + settle_ms - now_ms()));
  if (r.dead && r.running) timeout = r.pace.wait_ms();
  r.commanded = false;
  step(r.s, timeout);
  r.woke_ns = now_ns();
  return true;
}

void end(void *state, bool) {
  Reader *r = reader(state);
  ServerStream *s = r->s;
  pa_mainloop_api *api = s->pa->pa_mainloop_get_api(s->loop);
  api->io_free(r->woken);
  s->pa->pa_mainloop_free(s->loop);
  delete s;
  delete r;
}

} // namespace

const SourceOps pulse_source = {server_probe, open_op, discard, begin, steer, started,
                                wait_start,   close,   pull_op, wait,  end,   nullptr};

} // namespace sonvel_platform
