// A private sound server for the tests: a PulseAudio server on its own socket with a
// pipe-source fed from a FIFO, and this process's ALSA default device and PulseAudio client
// library pointed at it, so that recording through either gets exactly the samples a test
// writes.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_PULSE_SERVER_H
#define SONVEL_TEST_PULSE_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sonvel_test {

// The shape of the samples a private server's source delivers.
struct ServerOptions {
  unsigned rate = 44100;
  unsigned channels = 1;
  std::string format = "s16le"; // s16le or u8
};

class SoundServer;

namespace detail {

// One variable of this process's environment pointed at a private value; restore() puts
// back the value (or the absence) it had before the first point().  `changed`, when given,
// runs after every change: ALSA must drop the configuration it has cached.
class EnvironmentPointing {
public:
  explicit EnvironmentPointing(const char *name, void (*changed)() = nullptr)
      : name_(name), changed_(changed) {}
  void point(const std::string &value) { point(value.c_str()); }
  void point(const char *value); // null: unset
  void restore();

private:
  void set(const char *value);
  const char *name_;
  void (*changed_)();
  std::string saved_;
  bool had_saved_ = false;
  bool pointed_ = false;
};

// Makes ALSA read its configuration (ALSA_CONFIG_PATH) again at the next open.
void forget_alsa_config();

} // namespace detail

class PulseServer {
public:
  using Options = ServerOptions;

  PulseServer() = default;
  PulseServer(const PulseServer &) = delete;
  PulseServer &operator=(const PulseServer &) = delete;
  ~PulseServer(); // stops the server and removes its folder

  // True when the pulseaudio program is installed.
  static bool installed();

  // Starts the server in a new private folder and waits until it answers.  Points this
  // process's ALSA at it (ALSA_CONFIG_PATH, and frees ALSA's cached configuration), and its
  // PulseAudio client library (PULSE_SERVER).
  // Returns false, with the reason in error(), when it cannot.
  bool start(const Options &options);
  bool start() { return start(Options{}); }
  // Lines added, from the next start on (restarts included), to the ALSA configuration that
  // start points this process at, after `default` and `pulse` (both the server) and `null`:
  // more PCMs, or another `pcm.!default`.
  void add_alsa_lines(const std::string &lines) { alsa_extra_ += lines; }

  // Stops the server (SIGTERM, then SIGKILL after a bound) and waits for it.  ALSA and
  // PULSE_SERVER stay pointed at the dead socket: opens then fail with ECONNREFUSED.
  void stop();
  // Kills the server at once with SIGKILL, as a crash would.
  void kill_hard();
  // Stops the server if it runs and starts it again with the same options in the same
  // folder, on the same socket and FIFO, so that an ALSA configuration read before still
  // leads to it.  A FIFO left by a killed server is removed first.
  bool restart();

  // What a client of the server's own protocol needs in its environment ("NAME=value").
  std::vector<std::string> client_environment() const;

  bool running() const { return pid_ > 0; }
  // The server's process, for a test that freezes it (SIGSTOP); -1 when not running.
  int pid() const { return pid_; }
  const std::string &fifo() const { return fifo_; }
  const std::string &dir() const { return dir_; }
  const std::string &error() const { return error_; }
  const Options &options() const { return options_; }

private:
  Options options_;
  std::string dir_, fifo_, error_, alsa_extra_;
  int pid_ = -1;
  // All restored by the destructor.  PipeWire's clients are pointed at a socket that does
  // not exist: a PipeWire daemon of the machine's own is never this server.
  detail::EnvironmentPointing alsa_{"ALSA_CONFIG_PATH", detail::forget_alsa_config};
  detail::EnvironmentPointing libpulse_{"PULSE_SERVER"};
  detail::EnvironmentPointing libpipewire_{"PIPEWIRE_REMOTE"};
};

// Points this process's ALSA at a configuration with no PCM at all, as on a machine with no
// sound card and no server: opening "default" fails with ENOENT; and PULSE_SERVER at a
// socket that does not exist, so the PulseAudio client library finds no server either, and
// PIPEWIRE_REMOTE the same way for PipeWire's.  Keeps the file until the object is
// destroyed, then restores the variables.
class NoSoundDevice {
public:
  NoSoundDevice();
  ~NoSoundDevice();
  NoSoundDevice(const NoSoundDevice &) = delete;
  NoSoundDevice &operator=(const NoSoundDevice &) = delete;

private:
  std::string dir_;
  detail::EnvironmentPointing alsa_{"ALSA_CONFIG_PATH", detail::forget_alsa_config};
  detail::EnvironmentPointing libpulse_{"PULSE_SERVER"};
  detail::EnvironmentPointing libpipewire_{"PIPEWIRE_REMOTE"};
};

// Writes frames into a server's FIFO at real-time pace on a thread of its own, as a sound
// card would deliver them.  The generator fills `frames` frames of interleaved samples in
// the server's format, starting at frame number `first`.
class Feeder {
public:
  using Generator = std::function<void(uint64_t first, unsigned frames, uint8_t *out)>;

  // A counting ramp: 16-bit sample k of channel c is (k * channels + c) mod 65536; for
  // 8-bit formats the low 8 bits of the frame number.
  static Generator ramp(const PulseServer::Options &options);
  // A sine of `hz` at amplitude `amplitude` (fraction of full scale), 16-bit or 8-bit.
  static Generator sine(const PulseServer::Options &options, double hz, double amplitude);

  Feeder(const PulseServer &server, Generator generator);
  Feeder(const SoundServer &server, Generator generator);
  // Feeds a FIFO by path (a server started by the sound-server script, for instance).
  Feeder(std::string fifo, const PulseServer::Options &options, Generator generator);
  ~Feeder(); // stops
  Feeder(const Feeder &) = delete;
  Feeder &operator=(const Feeder &) = delete;

  // Starts writing, in chunks of `chunk_frames`, paced by the monotonic clock.  With
  // `ahead_ms`, the pace starts that long in the past: the first frames go out at once, as
  // from a pipe or network writer that ran ahead of its reader.
  void start(unsigned chunk_frames = 64, unsigned ahead_ms = 0);
  // Stops writing and closes the FIFO; returns at once even if the server is gone.
  void stop();
  // True once the FIFO was opened for writing (the server reads it).
  bool connected() const { return connected_.load(); }
  // A message for the last thing that went wrong on the feeder's thread, or empty.
  std::string error() const;
  // Frames written so far.
  uint64_t frames_written() const { return written_.load(); }
  // The monotonic time (ns) frame 0 stands for: frame k was captured at this plus k / rate
  // seconds.  0 until connected.
  int64_t clock_start_ns() const { return clock_start_.load(); }
  // Called after each chunk is written, on the feeder's thread, with the number of frames
  // written so far and the monotonic time (ns) just after the write returned.  Set it
  // before start.
  void on_written(std::function<void(uint64_t, int64_t)> hook) { hook_ = std::move(hook); }

private:
  void run(unsigned chunk_frames, unsigned ahead_ms);
  std::string fifo_;
  PulseServer::Options options_;
  Generator generator_;
  std::function<void(uint64_t, int64_t)> hook_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> written_{0};
  std::atomic<int64_t> clock_start_{0};
  std::atomic<bool> connected_{false};
  mutable std::mutex error_lock_; // guards error_text_
  std::string error_text_;
};

} // namespace sonvel_test

#endif
