// Picks the private sound server the environment asks for and hands every call to it.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "sound_server.h"

#include <cstdlib>

namespace sonvel_test {

// Both servers are members of SoundServer, and kind_, settled at construction, decides which one a
// call reaches; the other is never started. The parser writes *kind only on success and *error
// only on failure, so a non-empty bad_environment_ doubles as the flag for an unreadable variable.
// start() and restart() then refuse before reaching either server, and error() gives the reason.
bool server_kind_from_environment(ServerKind *kind, std::string *error) {
  const char *text = std::getenv("SONVEL_TEST_SERVER");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const std::string value = text ? text : "";
  if (value.empty() || value == "pulse") {
    *kind = ServerKind::pulse;
    return true;
  }
  if (value == "pipewire") {
    *kind = ServerKind::pipewire;
    return true;
  }
  *error = "SONVEL_TEST_SERVER is \"" + value + "\"; it must be pulse or pipewire";
  return false;
}

// The result can be dropped because bad_environment_ records a failure. kind_ then keeps its
// initializer, pulse, so calls that don't check land on a PulseServer that was never started.
SoundServer::SoundServer() { server_kind_from_environment(&kind_, &bad_environment_); }

std::string SoundServer::missing() {
  ServerKind kind = ServerKind::pulse;
  std::string error;
  // Empty makes installed() true, so with a value like "pipwire" a test goes on to start() and
  // fails there instead of skipping.
  if (!server_kind_from_environment(&kind, &error)) return {};
  if (kind == ServerKind::pipewire) return PipeWireServer::missing();
  return PulseServer::installed() ? ""
                                  : "pulseaudio and pactl are not installed (see .ci/install-deps)";
}

const char *SoundServer::name(ServerKind kind) {
  return kind == ServerKind::pipewire ? "PipeWire" : "PulseAudio";
}

bool SoundServer::start(const Options &options) {
  if (!bad_environment_.empty()) return false;
  return kind_ == ServerKind::pipewire ? pipewire_.start(options) : pulse_.start(options);
}

void SoundServer::stop() { kind_ == ServerKind::pipewire ? pipewire_.stop() : pulse_.stop(); }

void SoundServer::kill_hard() {
  kind_ == ServerKind::pipewire ? pipewire_.kill_hard() : pulse_.kill_hard();
}

bool SoundServer::restart() {
  if (!bad_environment_.empty()) return false;
  return kind_ == ServerKind::pipewire ? pipewire_.restart() : pulse_.restart();
}

std::string SoundServer::health() const {
  // running() looks at the daemon alone, so it would miss a dead session manager or
  // pipewire-pulse.
  if (kind_ == ServerKind::pipewire) return pipewire_.health();
  return pulse_.running() ? "" : "the server is not running";
}

std::vector<std::string> SoundServer::client_environment() const {
  return kind_ == ServerKind::pipewire ? pipewire_.client_environment()
                                       : pulse_.client_environment();
}

bool SoundServer::running() const {
  return kind_ == ServerKind::pipewire ? pipewire_.running() : pulse_.running();
}

int SoundServer::pid() const {
  return kind_ == ServerKind::pipewire ? pipewire_.pid() : pulse_.pid();
}

const std::string &SoundServer::fifo() const {
  return kind_ == ServerKind::pipewire ? pipewire_.fifo() : pulse_.fifo();
}

const std::string &SoundServer::dir() const {
  return kind_ == ServerKind::pipewire ? pipewire_.dir() : pulse_.dir();
}

const std::string &SoundServer::error() const {
  // Comes first because start() returned before calling pulse_, whose own error can't explain the
  // refusal.
  if (!bad_environment_.empty()) return bad_environment_;
  return kind_ == ServerKind::pipewire ? pipewire_.error() : pulse_.error();
}

const SoundServer::Options &SoundServer::options() const {
  return kind_ == ServerKind::pipewire ? pipewire_.options() : pulse_.options();
}

} // namespace sonvel_test
