// Conditions under which the default capture device cannot be opened, for the tests of
// counting and opening: a device that exists but is busy, and a sound server that has been
// frozen (stopped with SIGSTOP, so that it accepts connections and never answers), and no
// server at all.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_OPEN_CONDITIONS_H
#define SONVEL_TEST_OPEN_CONDITIONS_H

#include "chosen_backend.h"
#include "pulse_server.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace sonvel_test {

// Points this process's ALSA at a default PCM of a test plugin's type, loaded from `lib`,
// until destroyed.
class PluginDevice {
public:
  PluginDevice(const std::string &type, const std::string &lib) {
    const char *saved = std::getenv("ALSA_CONFIG_PATH");
    had_saved_ = saved != nullptr;
    saved_ = saved ? saved : "";
    char dir[] = "/tmp/sonvel-plugin-XXXXXX";
    if (mkdtemp(dir)) dir_ = dir;
    conf_ = dir_ + "/asound.conf";
    std::ofstream out(conf_);
    out << "pcm_type." << type << " { lib \"" << lib << "\" }\n"
        << "pcm.!default { type " << type << " }\n";
    out.close();
    setenv("ALSA_CONFIG_PATH", conf_.c_str(), 1);
    snd_config_update_free_global();
  }
  ~PluginDevice() {
    if (had_saved_)
      setenv("ALSA_CONFIG_PATH", saved_.c_str(), 1);
    else
      unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
    std::remove(conf_.c_str());
    rmdir(dir_.c_str());
  }
  PluginDevice(const PluginDevice &) = delete;
  PluginDevice &operator=(const PluginDevice &) = delete;

private:
  sonvel_test::ChosenBackend alsa_{"alsa"}; // a plugin is ALSA's own
  std::string dir_, conf_, saved_;
  bool had_saved_ = false;
};

#ifdef SONVEL_BUSY_PCM_PLUGIN
// A default PCM whose every open fails with EBUSY (the plugin built beside the tests).
class BusyDevice : public PluginDevice {
public:
  BusyDevice() : PluginDevice("sonvel_busy", SONVEL_BUSY_PCM_PLUGIN) {}
};
#endif

// The pid of the server's pulseaudio process: our child whose command line names the
// server's private folder.  -1 if there is none.
inline pid_t server_pid(const PulseServer &server) {
  DIR *proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent *e = readdir(proc)) {
    const pid_t pid = pid_t(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(text.substr(close_paren + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid()) continue;
    std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(server.dir()) != std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

// Freezes the server for its lifetime (SIGSTOP), and lets it run again at the end.
class FrozenServer {
public:
  explicit FrozenServer(const PulseServer &server) : pid_(server_pid(server)) {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  ~FrozenServer() { thaw(); }
  bool frozen() const { return pid_ > 0; }
  void thaw() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }
  FrozenServer(const FrozenServer &) = delete;
  FrozenServer &operator=(const FrozenServer &) = delete;

private:
  pid_t pid_;
};

enum class Condition { busy, frozen, no_server };

// Why a test of `condition` cannot run here, or empty.
inline std::string condition_missing(Condition condition) {
  if (condition != Condition::busy && !PulseServer::installed())
    return "pulseaudio and pactl are not installed (see .ci/install-deps)";
  return {};
}

// Holds the default device unavailable in one of the conditions, until destroyed.
struct UnavailableDevice {
  PulseServer server;
  std::unique_ptr<BusyDevice> busy;
  std::unique_ptr<FrozenServer> frozen;

  // Sets `condition` up; `while_answering` runs once the server is up, before it is frozen.
  // Fails the test (call it under ASSERT_NO_FATAL_FAILURE) when it cannot.
  void set_up(Condition condition, const std::function<void()> &while_answering = {}) {
    switch (condition) {
    case Condition::busy:
      busy = std::make_unique<BusyDevice>();
      break;
    case Condition::frozen:
      ASSERT_TRUE(server.start()) << server.error();
      if (while_answering) {
        ASSERT_NO_FATAL_FAILURE(while_answering());
      }
      frozen = std::make_unique<FrozenServer>(server);
      ASSERT_TRUE(frozen->frozen()) << "the server's process was not found";
      break;
    case Condition::no_server:
      ASSERT_TRUE(server.start()) << server.error();
      server.stop();
      break;
    }
  }
};

} // namespace sonvel_test

#endif
