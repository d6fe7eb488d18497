// The private sound server of the tests: starts and stops a PulseAudio server with a
// pipe-source in a private folder, points ALSA at it (or at nothing), and feeds its FIFO at
// real-time pace.  Every wait here has a bound, so a broken server fails a test instead of
// hanging it.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "pulse_server.h"
#include "server_process.h"
#include "sound_server.h"
#include "x_session.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace sonvel_test {

namespace {

constexpr int kAnswerBoundMs = 10000; // the server must answer pactl within this
constexpr int kPactlBoundMs = 2000;   // one pactl run
constexpr int kTermBoundMs = 5000;    // SIGTERM, then SIGKILL
constexpr int kFifoOpenBoundMs = 10000;
constexpr int kSliceNs = 10 * 1000 * 1000; // longest sleep between looks at the stop flag

// Any format but "u8" counts as two bytes here; start_refusal() lets a server start with "s16le"
// or "u8" alone.
unsigned bytes_per_sample(const PulseServer::Options &o) { return o.format == "u8" ? 1 : 2; }

} // namespace

namespace detail {

// Monotonic, so a change of the wall clock moves no deadline. Feeder::run also hands these values
// to clock_nanosleep as absolute times, which must be on this same clock.
int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // A signal cuts nanosleep short and leaves the remaining time in ts, so the loop sleeps just the
  // rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string errno_text(const char *what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// A private folder under TMPDIR (or /tmp); empty string on failure.
std::string make_private_dir(const char *tag) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in a null.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

bool write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closed before the stream is tested, so that an error in the last flush also makes the result
  // false.
  out.close();
  return bool(out);
}

// Starts argv with env, stdin from /dev/null, stdout and stderr to log_path (or /dev/null),
// with default signal handling and nothing blocked whatever the calling thread has.
// Returns the pid, or -1 with errno-style code in *err.
int spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &log_path, int *err) {
  // These arrays borrow the characters of argv and env, which outlive the spawn call; both must
  // end in a null pointer.
  std::vector<char *> args, envs;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const auto &e : env)
    envs.push_back(const_cast<char *>(e.c_str()));
  envs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const char *log = log_path.empty() ? "/dev/null" : log_path.c_str();
  // O_APPEND keeps what the log already holds. Callers that reuse one probe file therefore unlink
  // it before each run, or an old answer would be read as a new one.
  posix_spawn_file_actions_addopen(&actions, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the caller's blocked and ignored signals. Without this reset, one started
  // from a thread that blocks SIGTERM would not end on the SIGTERM of end_process().
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so rc and not errno goes to *err.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envs.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *err = rc;
    return -1;
  }
  return pid;
}

// Polls every 5 ms until the child has ended, and reaps it. False means the bound passed with the
// child still running. The child is looked at before the clock, so even a bound of 0 gets one
// look. *status is written only when this call did the reaping.
bool wait_exit(int pid, int bound_ms, int *status) {
  int64_t deadline = now_ns() + int64_t(bound_ms) * 1000000;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status) *status = st;
      return true;
    }
    if (r < 0 && errno != EINTR) return true; // not our child any more: nothing to wait for
    if (now_ns() >= deadline) return false;
    sleep_ms(5);
  }
}

// True only if the program started, ended within the bound and exited with 0. *err is nonzero only
// when it could not be started, which lets callers give up at once on a missing program but retry
// a probe that merely failed.
bool run_bounded(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &log_path, int bound_ms, int *err) {
  *err = 0;
  const int pid = spawn(argv, env, log_path, err);
  if (pid < 0) return false;
  int status = 0;
  if (wait_exit(pid, bound_ms, &status)) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ::kill(pid, SIGKILL);
  // Waits again to reap the killed child, which would otherwise stay as a zombie.
  wait_exit(pid, kTermBoundMs);
  return false;
}

// alsa-lib keeps its parsed configuration for the whole process; freeing it makes the next use
// read the files again.
void forget_alsa_config() { snd_config_update_free_global(); }

bool find_program(const char *name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/usr/bin:/bin" start goes 0, 9, then 14, past the size of 13, which ends the loop. The
  // <= lets an empty last entry be looked at too.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

void end_process(int &pid, bool hard) {
  // Must return here: kill() with 0 or -1 would signal the whole process group or every process it
  // may reach. Since pid is set to -1 at the end, a second call does nothing.
  if (pid <= 0) return;
  ::kill(pid, hard ? SIGKILL : SIGTERM);
  // A process that outlasts the bound after SIGTERM is killed, so a stop takes two bounds at most,
  // apart from the last short sleep of each wait.
  if (!wait_exit(pid, kTermBoundMs)) {
    ::kill(pid, SIGKILL);
    wait_exit(pid, kTermBoundMs);
  }
  pid = -1;
}

// An empty answer means that the start may go on.
std::string start_refusal(bool running, const std::string &format) {
  if (running) return "the server is already running";
  if (format != "s16le" && format != "u8") return "unknown sample format " + format;
  return {};
}

void remove_dir(const std::string &dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool prepare_server_dir(std::string *dir, std::string (*make_dir)(), std::string *fifo,
                        std::string *error) {
  // A folder from an earlier start is used again, so the socket and FIFO paths stay the same over
  // a restart.
  if (dir->empty()) {
    *dir = make_dir();
    if (dir->empty()) {
      *error = errno_text("mkdtemp", errno);
      return false;
    }
  }
  *fifo = *dir + "/src.fifo";
  ::unlink(fifo->c_str());
  // On a restart these two exist already; mkdir then fails and leaves them as they are.
  mkdir((*dir + "/home").c_str(), 0700);
  mkdir((*dir + "/run").c_str(), 0700);
  return true;
}

void EnvironmentPointing::set(const char *value) {
  if (value)
    setenv(name_, value, 1);
  else
    unsetenv(name_);
  // Called after the variable has changed, so that whatever it refreshes sees the new value.
  if (changed_) changed_();
}

void EnvironmentPointing::point(const char *value) {
  // Only the first call saves the old value. A restart points again, and saving then would make
  // restore() bring back the private server's own setting. had_saved_ tells a variable that was
  // unset from one set to an empty string.
  if (!pointed_) {
    const char *saved = std::getenv(name_);
    had_saved_ = saved != nullptr;
    saved_ = saved ? saved : "";
    pointed_ = true;
  }
  set(value);
}

void EnvironmentPointing::restore() {
  // Does nothing unless point() came before, so it can be called on every path and more than once.
  if (!pointed_) return;
  set(had_saved_ ? saved_.c_str() : nullptr);
  pointed_ = false;
}

} // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------- PulseServer

bool PulseServer::installed() { return find_program("pulseaudio") && find_program("pactl"); }

// Writes the script, starts the server, probes it with pactl until the source is listed, and only
// then points the client libraries at it. A start that fails therefore leaves their settings as
// they were. The folder with its logs stays until the destructor, so the paths named in error_ can
// still be read.
bool PulseServer::start(const Options &options) {
  error_ = start_refusal(running(), options.format);
  if (!error_.empty()) return false;
  options_ = options;
  // (A killed server's FIFO left behind would make the pipe-source refuse to start, while the
  // server itself still answers.)
  if (!prepare_server_dir(&dir_, [] { return make_private_dir("sonvel-pa"); }, &fifo_, &error_))
    return false;
  const std::string home = dir_ + "/home", run = dir_ + "/run";

  const std::string fmt = " format=" + options.format + " rate=" + std::to_string(options.rate) +
                          " channels=" + std::to_string(options.channels);
  // .fail makes the server give up when a later command fails, instead of running on without its
  // source.
  const std::string script = ".fail\n"
                             "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                             dir_ + "/native\n" +
                             "load-module module-null-sink sink_name=nullsink" + fmt + "\n" +
                             "load-module module-pipe-source source_name=pipesrc file=" + fifo_ +
                             fmt + "\n" + "set-default-source pipesrc\n";
  if (!write_file(dir_ + "/test.pa", script)) {
    error_ = "cannot write " + dir_ + "/test.pa";
    return false;
  }

  // The same environment serves the server and the pactl probes; PULSE_SERVER makes the probes ask
  // this server and no other.
  const std::vector<std::string> env = environment_with(
      {"HOME=" + home, "XDG_RUNTIME_DIR=" + run, "PULSE_SERVER=unix:" + dir_ + "/native"});
  int err = 0;
  // Not daemonized, so that the pid is the server's own and can be waited for and signalled. It
  // must not exit while idle, and -n with -F runs this script in place of the default one.
  int pid = spawn({"pulseaudio", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1", "-n",
                   "-F", dir_ + "/test.pa", "--log-target=stderr"},
                  env, dir_ + "/pa.log", &err);
  if (pid < 0) {
    error_ = errno_text("starting pulseaudio", err);
    return false;
  }
  pid_ = pid;

  // Wait until it answers, or ends, or the bound passes.
  const std::string probe = dir_ + "/probe.txt";
  const int64_t deadline = now_ns() + int64_t(kAnswerBoundMs) * 1000000;
  bool answered = false;
  while (!answered && now_ns() < deadline) {
    int status = 0;
    // This waitpid has reaped the server, so pid_ is cleared at once: a later stop() could
    // otherwise signal another process given the same number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "pulseaudio ended at start (see " + dir_ + "/pa.log)";
      return false;
    }
    // It answers as soon as its socket is up, before a pipe-source that failed to load has
    // made it give up: wait for the source itself.
    ::unlink(probe.c_str());
    answered =
        run_bounded({"pactl", "list", "short", "sources"}, env, probe, kPactlBoundMs, &err) &&
        read_file(probe).find("pipesrc") != std::string::npos;
    // pactl itself could not be started, which trying again would not change.
    if (err != 0) {
      error_ = errno_text("starting pactl", err);
      stop();
      return false;
    }
    // Ends the wait early on a module error in the log, instead of using up the whole bound.
    if (!answered && read_file(dir_ + "/pa.log").find("Failed to load module") != std::string::npos) {
      stop();
      error_ = "a module of the server did not load (see " + dir_ + "/pa.log)";
      return false;
    }
    if (!answered) sleep_ms(50);
  }
  if (!answered) {
    stop();
    error_ = "pulseaudio did not answer with its pipe-source within " +
             std::to_string(kAnswerBoundMs / 1000) + " s (see " + dir_ + "/pa.log)";
    return false;
  }

  const std::string conf = dir_ + "/asound.conf";
  const std::string server = "unix:" + dir_ + "/native";
  // The server is also `pulse` by name, for the tests that choose their input.
  const std::string source = "{ type pulse server \"" + server + "\" device \"pipesrc\" }\n";
  // The "!" replaces an earlier definition instead of merging with it. alsa_extra_ comes last, so
  // it can build on the definitions above it.
  if (!write_file(conf, "pcm.!default " + source + "pcm.pulse " + source +
                            "ctl.!default { type pulse server \"" + server +
                            "\" }\npcm.null { type null }\n" + alsa_extra_)) {
    stop();
    error_ = "cannot write " + conf;
    return false;
  }
  alsa_.point(conf);
  libpulse_.point(server);
  // Nothing here makes this socket, so PipeWire clients find no server instead of reaching one of
  // the desktop's.
  libpipewire_.point(dir_ + "/no-pipewire-0");
  error_.clear();
  return true;
}

void PulseServer::stop() { end_process(pid_, false); }

std::vector<std::string> PulseServer::client_environment() const {
  return {"PULSE_SERVER=unix:" + dir_ + "/native"};
}

// Keeps the folder and options of the last start, so clients find the new server at the old
// address. After kill_hard() the pid is already cleared and stop() has nothing to do.
bool PulseServer::restart() {
  if (dir_.empty()) {
    error_ = "restart before a first start";
    return false;
  }
  stop();
  return start(options_);
}

// SIGKILL gives the server no chance to tidy up, and the environment still points at it, as after
// a crash.
void PulseServer::kill_hard() { end_process(pid_, true); }

// The server ends and the variables are put back before the folder they lead to is removed.
PulseServer::~PulseServer() {
  stop();
  alsa_.restore();
  libpulse_.restore();
  libpipewire_.restore();
  remove_dir(dir_);
}

// -------------------------------------------------------------------------- NoSoundDevice

NoSoundDevice::NoSoundDevice() {
  dir_ = make_private_dir("sonvel-nodev");
  // Without a private folder, /dev/null stands in as a configuration file that reads as empty.
  const std::string conf = dir_.empty() ? "/dev/null" : dir_ + "/asound.conf";
  if (!dir_.empty()) write_file(conf, "# no sound card and no sound server: no PCM at all\n");
  alsa_.point(conf);
  // Nothing is ever made there ("/dev/null/native" cannot even exist).
  libpulse_.point("unix:" + (dir_.empty() ? std::string("/dev/null") : dir_) + "/native");
  libpipewire_.point((dir_.empty() ? std::string("/dev/null") : dir_) + "/pipewire-0");
}

NoSoundDevice::~NoSoundDevice() {
  alsa_.restore();
  libpulse_.restore();
  libpipewire_.restore();
  remove_dir(dir_);
}

// --------------------------------------------------------------------------------- Feeder

Feeder::Generator Feeder::ramp(const PulseServer::Options &options) {
  // Copied, because the generator captures it by value and may outlive the options.
  const unsigned channels = options.channels;
  if (bytes_per_sample(options) == 1)
    return [channels](uint64_t first, unsigned frames, uint8_t *out) {
      // Each channel carries the low byte of the frame number, so the ramp repeats after 256
      // frames.
      for (unsigned f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
          *out++ = uint8_t(first + f);
    };
  return [channels](uint64_t first, unsigned frames, uint8_t *out) {
    for (unsigned f = 0; f < frames; ++f)
      for (unsigned c = 0; c < channels; ++c) {
        // Each sample holds its own index in the interleaved stream, modulo 65536: with 2 channels
        // frame 3 holds 6 and 7, and frame 32768 starts at 0 again. The low byte goes first, as
        // s16le wants on any host.
        const uint16_t v = uint16_t((first + f) * channels + c);
        *out++ = uint8_t(v & 0xff);
        *out++ = uint8_t(v >> 8);
      }
  };
}

Feeder::Generator Feeder::sine(const PulseServer::Options &options, double hz, double amplitude) {
  const unsigned channels = options.channels;
  // Phase per frame in radians: 1000 Hz at 48000 Hz repeats every 48 frames. The generators
  // multiply it by the absolute frame number, so the wave runs on smoothly from chunk to chunk.
  const double step = 2.0 * M_PI * hz / options.rate;
  if (bytes_per_sample(options) == 1)
    return [=](uint64_t first, unsigned frames, uint8_t *out) {
      for (unsigned f = 0; f < frames; ++f) {
        // Unsigned samples are centred on 128: at amplitude 0.5 a peak gives 191.5, rounded to
        // 192, and a trough 64.5, rounded to 65.
        const double s = std::sin(step * double(first + f)) * amplitude;
        for (unsigned c = 0; c < channels; ++c)
          *out++ = uint8_t(std::lround(128.0 + 127.0 * s));
      }
    };
  return [=](uint64_t first, unsigned frames, uint8_t *out) {
    for (unsigned f = 0; f < frames; ++f) {
      // An amplitude of up to 1 stays within int16_t; 0.5 peaks at 16383.5, rounded to 16384.
      const int16_t v =
          int16_t(std::lround(std::sin(step * double(first + f)) * amplitude * 32767.0));
      for (unsigned c = 0; c < channels; ++c) {
        *out++ = uint8_t(uint16_t(v) & 0xff);
        *out++ = uint8_t(uint16_t(v) >> 8);
      }
    }
  };
}

// The path is taken once, here, so the feeder is made after the server's start has set it.
Feeder::Feeder(const PulseServer &server, Generator generator)
    : Feeder(server.fifo(), server.options(), std::move(generator)) {}

Feeder::Feeder(const SoundServer &server, Generator generator)
    : Feeder(server.fifo(), server.options(), std::move(generator)) {}

Feeder::Feeder(std::string fifo, const PulseServer::Options &options, Generator generator)
    : fifo_(std::move(fifo)), options_(options), generator_(std::move(generator)) {}

Feeder::~Feeder() { stop(); }

void Feeder::start(unsigned chunk_frames, unsigned ahead_ms) {
  // Also true of a thread that has ended by itself: stop() must join it before another start.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread(
      [this, chunk_frames, ahead_ms] { run(chunk_frames ? chunk_frames : 64, ahead_ms); });
}

void Feeder::stop() {
  // The flag goes up before the join, or run() would not end. It looks at the flag between short
  // sleeps, and a call with no thread running is harmless.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string Feeder::error() const {
  // run() sets the text from its own thread, so it is copied under the lock.
  std::lock_guard<std::mutex> hold(error_lock_);
  return error_text_;
}

// Runs on the feeder's thread.
void Feeder::run(unsigned chunk_frames, unsigned ahead_ms) {
  auto fail = [this](const std::string &text) {
    std::lock_guard<std::mutex> hold(error_lock_);
    error_text_ = text;
  };
  // A reader that went away must not kill the process: block SIGPIPE on this thread, so
  // write answers EPIPE, and take the pending signal away before the thread ends.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  auto drop_pending_pipe = [&pipe_set] {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  };

  // The server opens its FIFO a moment after it starts answering: retry until it has.
  int fd = -1;
  const int64_t open_deadline = now_ns() + int64_t(kFifoOpenBoundMs) * 1000000;
  while (!stop_) {
    // Opened without blocking, a FIFO with no reader answers ENXIO instead of hanging; ENOENT
    // means it is not made yet. Both are retried within the bound, and other errors end the run.
    // O_CLOEXEC keeps programs started meanwhile from holding the write end open.
    fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) break;
    if ((errno != ENXIO && errno != ENOENT) || now_ns() >= open_deadline) {
      fail(errno_text(("opening " + fifo_).c_str(), errno));
      return;
    }
    sleep_ms(5);
  }
  // Stopped before the FIFO opened, which is no error.
  if (fd < 0) return;
  // Setting the start back makes the first chunks overdue, so they go out at once: 20 ms at 48000
  // Hz is 960 frames, or 15 chunks of 64.
  const int64_t t0 = now_ns() - int64_t(ahead_ms) * 1000000;
  clock_start_ = t0;
  connected_ = true;

  const unsigned frame_bytes = bytes_per_sample(options_) * options_.channels;
  std::vector<uint8_t> chunk(size_t(chunk_frames) * frame_bytes);
  // Frames written so far, and so the number of the next chunk's first frame. With chunks of 64 at
  // 48000 Hz the first is due 1333333 ns after t0 and the second 2666666: taken from the total,
  // the rounding does not add up.
  uint64_t frame = 0;
  while (!stop_) {
    // Chunk n is due when its last frame would have been captured: absolute deadlines, so
    // the pace never drifts with the time spent writing.
    const int64_t due = t0 + int64_t((frame + chunk_frames) * 1000000000ull / options_.rate);
    bool stopped = false;
    for (;;) {
      // A late chunk leaves the loop at once, so after a stall the feeder catches up without
      // sleeping. A sleep cut short by a signal does no harm, as the time left is worked out anew.
      const int64_t left = due - now_ns();
      if (left <= 0) break;
      if (stop_) {
        stopped = true;
        break;
      }
      const int64_t wake = now_ns() + (left < kSliceNs ? left : kSliceNs);
      timespec ts{time_t(wake / 1000000000), long(wake % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    if (stopped) break;

    generator_(frame, chunk_frames, chunk.data());
    size_t done = 0;
    // A write may take only part of the chunk; going on from done keeps the byte stream whole.
    while (done < chunk.size() && !stop_) {
      ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The FIFO is full (nobody records): wait for room, looking at the stop flag.
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, kSliceNs / 1000000);
        continue;
      }
      // A write that returns 0 sets no errno, hence EIO.
      fail(errno_text(("writing " + fifo_).c_str(), n < 0 ? errno : EIO));
      stop_ = true;
    }
    // A chunk cut short is not counted, so written_ holds whole chunks only.
    if (done < chunk.size()) break;
    frame += chunk_frames;
    written_ = frame;
    // Runs on the feeder's thread, so a slow hook holds up the next chunk.
    if (hook_) hook_(frame, now_ns());
  }
  ::close(fd);
  drop_pending_pipe();
}

} // namespace sonvel_test
