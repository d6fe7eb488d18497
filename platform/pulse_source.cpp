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
#include "layer.h"
#include "pulse_library.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/types.h>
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
  // has no room for waits in the client library, up to twice as long.
  // (The stream was made: the rate is one the server takes, so these fit.)
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(2 * ring_frames(f.nSamplesPerSec) * f.nBlockAlign);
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

// Runs the loop until `done` or a failure, up to `deadline`.  0, or a negative errno code.
template <class Done> int run_until(ServerStream *s, int64_t deadline, Done done) {
  while (!s->failed && !done()) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return -ETIMEDOUT;
    step(s, int(left));
  }
  return s->failed;
}

// The give-up window.  When a server last accepted a connection and never answered (frozen),
// that connection is parked here, and until `stuck_quiet_ms` later counts and opens look at
// it for `stuck_look_ms` instead of waiting for the server again.  The window ends as soon as
// the server answers it (or refuses it): a stall that ended costs nothing.  The parked
// connection is taken and put back by exchange, so that a fork never inherits a lock held.
std::atomic<int64_t> silent_since_ms{0};
std::atomic<ServerStream *> parked{nullptr};

void discard_parked() {
  ServerStream *s = parked.exchange(nullptr);
  // One a child inherited is its parent's connection: left alone, never freed.
  if (s && s->made_by == getpid()) server_discard(s);
}

void end_silence(int64_t since) {
  if (silent_since_ms.compare_exchange_strong(since, 0)) discard_parked();
}

// Whether the server still leaves the parked connection unanswered.  Any thread.
bool still_silent() {
  const int64_t since = silent_since_ms.load();
  if (since == 0) return false;
  if (now_ms() - since >= stuck_quiet_ms) {
    end_silence(since);
    return false;
  }
  ServerStream *s = parked.exchange(nullptr);
  if (!s) return false; // another call looks at it meanwhile: this one asks the server itself
  if (s->made_by != getpid()) {
    end_silence(since); // inherited: a child asks the server itself
    return false;
  }
  run_until(s, now_ms() + stuck_look_ms, [s] { return s->reached; });
  if (!s->reached && !s->failed) {
    ServerStream *none = nullptr;
    if (!parked.compare_exchange_strong(none, s)) server_discard(s);
    return true;
  }
  server_discard(s);
  end_silence(since);
  return false;
}

// Frees `s`, or parks it when the server accepted it and never answered.  Any thread.
void put_away(ServerStream *s) {
  if (!s->context || s->reached || s->failed) {
    server_discard(s);
    return;
  }
  s->want_stream = false; // should the server answer it, the connection is all it tells
  silent_since_ms = now_ms();
  ServerStream *none = nullptr;
  if (!parked.compare_exchange_strong(none, s)) server_discard(s);
}

// Connects, and waits up to `answer_deadline` for the server to answer, then up to `deadline`
// for the connection (and the stream) to be ready.
int connect_and_wait(ServerStream *s, int64_t answer_deadline, int64_t deadline) {
  if (still_silent()) return -ETIMEDOUT;
  int rc = connect(s);
  if (rc == 0) rc = run_until(s, answer_deadline, [s] { return s->reached || s->ready; });
  if (rc == 0) rc = run_until(s, deadline, [s] { return s->ready; });
  if (s->reached) end_silence(silent_since_ms.load());
  // A connection or a stream refused for want of room says only that it failed.
  return rc < 0 && rc != -ETIMEDOUT ? name_the_cause(rc) : rc;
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

// The callback thread's own state.
struct Reader {
  Device *d = nullptr;
  ServerStream *s = nullptr;
  Ring ring;
  std::vector<WAVEHDR *> full;
  bool running = false;    // as the device was at the last look at the commands
  bool dead = false;       // no connection: made again while running, at `next_open_ms`
  int64_t next_open_ms = 0;
  bool was_ready = false;  // the stream's readiness was seen
  // Fresh sound after a start: bytes count once the server has taken the last uncork, asked
  // for after a flush of what it held.
  unsigned uncorks_sent = 0, uncorks_done = 0;
  bool taking = false;
  uint8_t carry[max_frame_bytes]; // the start of a frame split between two chunks
  size_t carried = 0;
  size_t peeked = 0; // bytes of the stream's oldest chunk already in the ring
};

// Moves frames of `bytes` into the ring, as far as it has room; the bytes taken.
size_t take_bytes(Reader &r, const uint8_t *bytes, size_t size) {
  const size_t frame = r.d->frame_bytes;
  size_t taken = 0;
  if (r.carried > 0) {
    if (r.ring.count == r.ring.capacity) return 0;
    const size_t n = std::min(size, frame - r.carried);
    std::memcpy(r.carry + r.carried, bytes, n);
    r.carried += n;
    taken = n;
    if (r.carried < frame) return taken;
    size_t run;
    std::memcpy(r.ring.room(1, &run), r.carry, frame);
    r.ring.added(1);
    r.carried = 0;
  }
  size_t frames = std::min((size - taken) / frame, r.ring.capacity - r.ring.count);
  while (frames > 0) {
    size_t run;
    uint8_t *to = r.ring.room(frames, &run);
    std::memcpy(to, bytes + taken, run * frame);
    r.ring.added(run);
    taken += run * frame;
    frames -= run;
  }
  // The start of a frame that ends in the next chunk.
  const size_t left = size - taken;
  if (left > 0 && left < frame && r.ring.count < r.ring.capacity) {
    std::memcpy(r.carry, bytes + taken, left);
    r.carried = left;
    taken = size;
  }
  return taken;
}

// Moves what the stream holds into the ring, as far as the ring has room: the rest waits in
// the client library until buffers take frames out, so that a burst (a server that stalled)
// is not cut.  What comes while not recording, and holes (frames the server lost), go.
// True when frames still wait for room.
bool pull(Reader &r) {
  ServerStream *s = r.s;
  if (!s->ready) return false;
  const PulseApi *pa = s->pa;
  for (;;) {
    const void *data;
    size_t size;
    if (pa->pa_stream_peek(s->stream, &data, &size) != 0 || size == 0) return false;
    if (data && r.taking) {
      r.peeked += take_bytes(r, static_cast<const uint8_t *>(data) + r.peeked, size - r.peeked);
      if (r.peeked < size) return true;
    }
    pa->pa_stream_drop(s->stream);
    r.peeked = 0;
  }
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
}

void drop_operation(const PulseApi *pa, pa_operation *op) {
  if (op) pa->pa_operation_unref(op);
}

// Fresh sound from now on: what the server holds goes, and bytes count once it has started.
void start_stream(Reader &r) {
  ServerStream *s = r.s;
  r.taking = false;
  r.carried = 0;
  if (!s->ready) return; // started once it is
  drop_operation(s->pa, s->pa->pa_stream_flush(s->stream, nullptr, nullptr));
  drop_operation(s->pa, s->pa->pa_stream_cork(s->stream, 0, uncorked, &r));
  ++r.uncorks_sent;
}

void halt_stream(Reader &r) {
  ServerStream *s = r.s;
  r.taking = false;
  r.carried = 0;
  if (s->ready) drop_operation(s->pa, s->pa->pa_stream_cork(s->stream, 1, nullptr, nullptr));
}

// Keeps the connection: a failed one is dropped, and made again while running.
void upkeep(Reader &r) {
  ServerStream *s = r.s;
  if (s->failed) {
    disconnect(s);
    s->failed = 0;
    r.dead = true;
    r.next_open_ms = now_ms() + reopen_pace_ms;
    r.was_ready = r.taking = false;
    r.uncorks_sent = r.uncorks_done = 0;
    r.peeked = 0;
  }
  if (r.dead && r.running && now_ms() >= r.next_open_ms) {
    if (connect(s) == 0)
      r.dead = false;
    else
      r.next_open_ms = now_ms() + reopen_pace_ms;
  }
  if (s->ready && !r.was_ready) {
    r.was_ready = true;
    if (r.running) start_stream(r);
  }
}

void drain_wake(pa_mainloop_api *, pa_io_event *, int fd, pa_io_event_flags_t, void *) {
  uint64_t value;
  ssize_t n = read(fd, &value, sizeof value);
  (void)n; // nonblocking: the counter is reset or was already
}

} // namespace

int server_probe(const std::string &input, int answer_ms, int bound_ms, bool *reached) {
  *reached = false;
  const PulseApi *pa = pulse_api();
  if (!pa) return -ELIBACC;
  ServerStream *s = new_stream(pa);
  if (!s) return name_the_cause(-ENOMEM);
  s->want_stream = false;
  const int64_t start = now_ms();
  const int64_t deadline = start + bound_ms;
  int rc = connect_and_wait(s, start + answer_ms, deadline);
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
    rc = run_until(s, deadline, [&found] { return found != 0; });
    if (rc == 0 && found < 0) rc = -ENOENT;
  }
  put_away(s);
  return rc;
}

int server_open(const std::string &input, const WAVEFORMATEX &format, int answer_ms,
                int bound_ms, ServerStream **out, bool *reached) {
  *out = nullptr;
  *reached = false;
  const PulseApi *pa = pulse_api();
  if (!pa) return -ELIBACC;
  ServerStream *s = new_stream(pa);
  if (!s) return name_the_cause(-ENOMEM);
  s->input = input;
  s->format = format;
  const int64_t start = now_ms();
  int rc = connect_and_wait(s, start + answer_ms, start + bound_ms);
  *reached = s->reached;
  if (rc < 0) {
    put_away(s);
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

void server_callback_thread(Device *d) {
  Reader r;
  r.d = d;
  r.s = d->server;
  ServerStream *s = r.s;
  const uint32_t rate = d->format.nSamplesPerSec;
  r.ring.reset(size_t(std::max(ring_frames(rate), period_frames(rate))),
               d->frame_bytes);
  r.was_ready = s->ready;
  pa_mainloop_api *api = s->pa->pa_mainloop_get_api(s->loop);
  pa_io_event *woken = api->io_new(api, d->wake_fd, PA_IO_EVENT_INPUT, drain_wake, nullptr);

  announce_open(d);
  for (;;) {
#ifdef SONVEL_WAVEIN_TEST_HOOKS
    deliver_late(d);
#endif
    Taken taken = take_command(d, r.ring);
    const Command command = taken.command;
    r.running = taken.running;
    if (taken.started) {
      r.next_open_ms = 0;
      start_stream(r);
      // Sound that comes after the start returns is recorded, when the server answers in
      // time (a connection being made again included).
      const int64_t deadline = now_ms() + start_wait_ms;
      for (;;) {
        upkeep(r);
        const int64_t left = deadline - now_ms();
        if (r.taking || left <= 0) break;
        step(s, int(std::min<int64_t>(left, r.dead ? r.next_open_ms - now_ms() : left)));
      }
    } else if (command == Command::stop || command == Command::reset) {
      halt_stream(r);
    }
    for (WAVEHDR *h : taken.back)
      deliver(d, WIM_DATA, h);
    if (command == Command::close) {
      disconnect(s);
      deliver(d, WIM_CLOSE, nullptr);
      command_done(d, taken.seq);
      break;
    }
    if (command != Command::none) command_done(d, taken.seq);

    upkeep(r);
    // Frames that waited for room go on into the buffers the ring just filled.
    for (bool waiting = true; waiting;) {
      waiting = pull(r);
      const size_t held = r.ring.count;
      fill_buffers(d, r.ring, r.full, 0);
      waiting = waiting && r.ring.count < held;
    }
    // Commands and buffers wake the loop through the eventfd: no timer while connected (a
    // timed poll costs a timer in the kernel each wake).
    int timeout = -1;
    if (r.dead && r.running)
      timeout = int(std::clamp<int64_t>(r.next_open_ms - now_ms(), 0, poll_bound_ms));
#ifdef SONVEL_WAVEIN_TEST_HOOKS
    timeout = timeout < 0 ? poll_bound_ms : timeout; // a late buffer is looked at on a timer
#endif
    step(s, timeout);
  }
  api->io_free(woken);
  s->pa->pa_mainloop_free(s->loop);
  delete s;
}

} // namespace sonvel_platform
