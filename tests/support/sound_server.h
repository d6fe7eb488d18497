// The private sound server the audio tests record from, PulseAudio or PipeWire, picked by
// the environment variable SONVEL_TEST_SERVER (pulse, the default, or pipewire).  Both give
// ALSA's "default" capture device and the PulseAudio protocol's default source fed from a
// FIFO, started and stopped the same way.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_SOUND_SERVER_H
#define SONVEL_TEST_SOUND_SERVER_H

#include "pulse_server.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sonvel_test {

enum class ServerKind { pulse, pipewire };

// The server SONVEL_TEST_SERVER names: "pulse" (also when unset or empty) or "pipewire".
// False, with the reason in *error, for anything else.
bool server_kind_from_environment(ServerKind *kind, std::string *error);

// A private PipeWire server: the daemon with a dummy driver as its clock at a pinned rate
// and a pipe source (node "pipesrc") on a FIFO, its session manager, its PulseAudio-protocol
// server (pipewire-pulse) on a socket in the private folder, and ALSA's default device
// pointed at it through PipeWire's ALSA plugin, named by path.
class PipeWireServer {
public:
  using Options = ServerOptions;

  PipeWireServer() = default;
  PipeWireServer(const PipeWireServer &) = delete;
  PipeWireServer &operator=(const PipeWireServer &) = delete;
  ~PipeWireServer(); // stops the server and removes its folder

  // Empty when the daemon, the session manager, pipewire-pulse, pactl and the ALSA plugin
  // are all there; else what is missing.
  static std::string missing();
  static bool installed() { return missing().empty(); }

  // As PulseServer's: start in a new private folder (or the one of an earlier start) and
  // point this process's ALSA and PULSE_SERVER at it, stop (SIGTERM, then SIGKILL), kill
  // the daemon at once (and pipewire-pulse with it), restart in the same folder.
  bool start(const Options &options);
  bool start() { return start(Options{}); }
  void stop();
  void kill_hard();
  bool restart();

  // Empty while the daemon, the session manager and pipewire-pulse all run; else what is
  // wrong.  With the daemon up and the session manager gone an open still succeeds, but
  // nothing is ever recorded: a test that got nothing says why with this.
  std::string health() const;
  // Kills the session manager alone, for the harness's own test of health().
  void kill_session_manager();
  // What a client of the server's own protocol needs in its environment ("NAME=value").
  std::vector<std::string> client_environment() const;

  bool running() const { return daemon_ > 0; }
  // The daemon's process, for a test that freezes it (SIGSTOP); -1 when not running.
  int pid() const { return daemon_; }
  const std::string &fifo() const { return fifo_; }
  const std::string &dir() const { return dir_; }
  const std::string &error() const { return error_; }
  const Options &options() const { return options_; }

private:
  // Starts pipewire-pulse on `socket`, with the environment of the daemon's clients
  // (`overrides` in place), and waits up to `deadline` (monotonic ns) until it serves pipesrc
  // as the default source.  Stops everything on failure.
  bool start_pulse(const std::vector<std::string> &overrides, const std::string &socket,
                   int64_t deadline);

  Options options_;
  std::string dir_, fifo_, error_;
  // The pids of pipewire, the session manager and pipewire-pulse.
  int daemon_ = -1, session_ = -1, pulse_ = -1;
  // All restored by the destructor.
  detail::EnvironmentPointing alsa_{"ALSA_CONFIG_PATH", detail::forget_alsa_config};
  detail::EnvironmentPointing libpulse_{"PULSE_SERVER"};
  detail::EnvironmentPointing libpipewire_{"PIPEWIRE_REMOTE"};
};

// The server the environment picks, with PulseServer's interface.
class SoundServer {
public:
  using Options = ServerOptions;

  SoundServer(); // the kind SONVEL_TEST_SERVER names
  explicit SoundServer(ServerKind kind) : kind_(kind) {}
  SoundServer(const SoundServer &) = delete;
  SoundServer &operator=(const SoundServer &) = delete;

  // For the kind the environment picks: empty when its programs are installed, else what
  // is missing (a test then skips with it).  A bad SONVEL_TEST_SERVER is not "missing": the
  // start fails and says why.
  static std::string missing();
  static bool installed() { return missing().empty(); }
  // "PulseAudio" or "PipeWire", for messages.
  static const char *name(ServerKind kind);
  const char *name() const { return name(kind_); }
  ServerKind kind() const { return kind_; }

  bool start(const Options &options);
  bool start() { return start(Options{}); }
  void stop();
  void kill_hard();
  bool restart();

  // Empty while the server runs as it should; else what is wrong (see PipeWireServer).
  std::string health() const;
  std::vector<std::string> client_environment() const;

  bool running() const;
  int pid() const; // the server's (daemon's) process, -1 when not running
  const std::string &fifo() const;
  const std::string &dir() const;
  const std::string &error() const;
  const Options &options() const;

private:
  ServerKind kind_ = ServerKind::pulse;
  std::string bad_environment_; // why SONVEL_TEST_SERVER could not be read, or empty
  PulseServer pulse_;
  PipeWireServer pipewire_;
};

} // namespace sonvel_test

#endif
