// The private PipeWire server of the tests: the daemon with a private configuration (a dummy
// driver as the graph's clock, the rate pinned, a pipe source on a FIFO), WirePlumber with a
// private configuration folder that needs no session bus and touches no device,
// pipewire-pulse listening on a socket of the private folder, and ALSA's default device
// pointed at the daemon's socket through PipeWire's ALSA plugin, named by path (its package
// is unpacked privately, never installed: it would take over "default").  Every wait has a
// bound.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "server_process.h"
#include "sound_server.h"
#include "x_session.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace sonvel_test {

using namespace detail;

namespace {

constexpr int kReadyBoundMs = 10000; // the daemon and the session manager must be ready
constexpr int kProbeBoundMs = 2000;  // one pw-metadata or pactl run
constexpr int kTermBoundMs = 5000;   // SIGTERM, then SIGKILL
constexpr size_t kSocketPathMax = 107;
constexpr const char *kPluginDefault = "/opt/sonvel-test/pipewire-alsa";
constexpr const char *kWirePlumberData = "/usr/share/wireplumber";

// The folder holding PipeWire's ALSA plugins (libasound_module_pcm_pipewire.so), looked for
// under SONVEL_PIPEWIRE_ALSA_DIR (where .ci/install-deps unpacks the package); empty if none.
std::string plugin_folder() {
  const char *env = std::getenv("SONVEL_PIPEWIRE_ALSA_DIR");
  const std::string top = std::string(env && *env ? env : kPluginDefault) + "/usr/lib";
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(top, ec)) {
    const std::string dir = entry.path().string() + "/alsa-lib";
    if (access((dir + "/libasound_module_pcm_pipewire.so").c_str(), R_OK) == 0) return dir;
  }
  return {};
}

// True while `pid` is a live process (not gone, not a zombie waiting to be reaped).
bool process_alive(int pid) {
  if (pid <= 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

std::string positions(unsigned channels) {
  if (channels == 1) return "[ MONO ]";
  if (channels == 2) return "[ FL FR ]";
  std::string list = "[";
  for (unsigned c = 0; c < channels; ++c)
    list += " AUX" + std::to_string(c);
  return list + " ]";
}

std::string daemon_config(const ServerOptions &o, const std::string &fifo) {
  const std::string rate = std::to_string(o.rate);
  return "context.properties = {\n"
         "  core.daemon = true\n"
         "  core.name = pipewire-0\n"
         "  default.clock.rate = " +
         rate +
         "\n"
         "  default.clock.allowed-rates = [ " +
         rate +
         " ]\n"
         "  link.max-buffers = 16\n"
         "}\n"
         "context.spa-libs = {\n"
         "  audio.convert.* = audioconvert/libspa-audioconvert\n"
         "  support.* = support/libspa-support\n"
         "}\n"
         "context.modules = [\n"
         "  { name = libpipewire-module-protocol-native }\n"
         "  { name = libpipewire-module-profiler }\n"
         "  { name = libpipewire-module-metadata }\n"
         "  { name = libpipewire-module-spa-node-factory }\n"
         "  { name = libpipewire-module-client-node }\n"
         "  { name = libpipewire-module-access args = { } }\n"
         "  { name = libpipewire-module-adapter }\n"
         "  { name = libpipewire-module-link-factory }\n"
         "  { name = libpipewire-module-session-manager }\n"
         "  { name = libpipewire-module-pipe-tunnel\n"
         "    args = {\n"
         "      tunnel.mode = source\n"
         "      pipe.filename = \"" +
         fifo +
         "\"\n"
         "      audio.format = " +
         (o.format == "u8" ? "U8" : "S16LE") +
         "\n"
         "      audio.rate = " +
         rate +
         "\n"
         "      audio.channels = " +
         std::to_string(o.channels) +
         "\n"
         "      audio.position = " +
         positions(o.channels) +
         "\n"
         "      stream.props = { node.name = pipesrc media.class = Audio/Source }\n"
         "    }\n"
         "  }\n"
         "]\n"
         "context.objects = [\n"
         "  { factory = spa-node-factory\n"
         "    args = {\n"
         "      factory.name = support.node.driver\n"
         "      node.name = Dummy-Driver\n"
         "      node.group = pipewire.dummy\n"
         "      priority.driver = 20000\n"
         "    }\n"
         "  }\n"
         "]\n";
}

// This process's environment with `overrides`, then `more`, in place of their names.
std::vector<std::string> environment_plus(std::vector<std::string> overrides,
                                          const std::vector<std::string> &more) {
  overrides.insert(overrides.end(), more.begin(), more.end());
  return environment_with(overrides);
}

// pipewire-pulse: a client of the daemon (PIPEWIRE_REMOTE) serving the PulseAudio protocol on
// `address` alone, with the stock defaults otherwise and nothing loaded on its own (no
// always-there sink).
std::string pulse_config(const std::string &address) {
  return "context.spa-libs = {\n"
         "  audio.convert.* = audioconvert/libspa-audioconvert\n"
         "  support.* = support/libspa-support\n"
         "}\n"
         "context.modules = [\n"
         "  { name = libpipewire-module-protocol-native }\n"
         "  { name = libpipewire-module-client-node }\n"
         "  { name = libpipewire-module-adapter }\n"
         "  { name = libpipewire-module-metadata }\n"
         "  { name = libpipewire-module-protocol-pulse }\n"
         "]\n"
         "pulse.properties = {\n"
         "  server.address = [ \"" +
         address +
         "\" ]\n"
         "}\n";
}

// WirePlumber's own configuration, copied, with fragments that run after its defaults and
// before it enables anything: no device monitors, no device reservation and no portal, all
// of which want a session bus or hardware.
bool write_session_config(const std::string &dir, std::string *error) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::copy(kWirePlumberData, dir, std::filesystem::copy_options::recursive, ec);
  if (ec) {
    *error = "copying " + std::string(kWirePlumberData) + ": " + ec.message();
    return false;
  }
  std::filesystem::remove_all(dir + "/scripts", ec); // found in the data folder as usual
  return write_file(dir + "/main.lua.d/60-private-test-server.lua",
                    "alsa_monitor.enabled = false\n"
                    "alsa_monitor.properties[\"alsa.reserve\"] = false\n"
                    "v4l2_monitor.enabled = false\n"
                    "libcamera_monitor.enabled = false\n"
                    "default_access.properties[\"enable-flatpak-portal\"] = false\n") &&
         write_file(dir + "/bluetooth.lua.d/60-private-test-server.lua",
                    "bluez_monitor.enabled = false\n");
}

// A private folder short enough for the daemon's socket path.
std::string make_short_dir() {
  std::string dir = make_private_dir("sonvel-pw");
  if (!dir.empty() && dir.size() + std::strlen("/run/pipewire-0") <= kSocketPathMax) return dir;
  remove_dir(dir);
  char pattern[] = "/tmp/sonvel-pw-XXXXXX";
  return mkdtemp(pattern) ? pattern : "";
}

} // namespace

std::string PipeWireServer::missing() {
  for (const char *program : {"pipewire", "wireplumber", "pw-metadata", "pipewire-pulse", "pactl"})
    if (!find_program(program))
      return std::string(program) + " is not installed (see .ci/install-deps)";
  if (access(kWirePlumberData, R_OK) != 0)
    return std::string(kWirePlumberData) + " is missing (see .ci/install-deps)";
  if (plugin_folder().empty())
    return "PipeWire's ALSA plugin is not unpacked under SONVEL_PIPEWIRE_ALSA_DIR or " +
           std::string(kPluginDefault) + " (see .ci/install-deps)";
  return {};
}

bool PipeWireServer::start(const Options &options) {
  error_ = start_refusal(running(), options.format);
  if (!error_.empty()) return false;
  const std::string plugins = plugin_folder();
  if (plugins.empty()) {
    error_ = missing();
    return false;
  }
  options_ = options;
  // (The pipe source makes its FIFO and removes it when it ends cleanly; a killed daemon
  // leaves it behind.)
  if (!prepare_server_dir(&dir_, make_short_dir, &fifo_, &error_)) return false;
  const std::string home = dir_ + "/home", run = dir_ + "/run";
  const std::string socket = run + "/pipewire-0";
  if (!write_file(dir_ + "/pipewire.conf", daemon_config(options, fifo_))) {
    error_ = "cannot write " + dir_ + "/pipewire.conf";
    return false;
  }
  if (!write_session_config(dir_ + "/wireplumber", &error_)) return false;
  const std::string pulse_socket = dir_ + "/native";
  if (!write_file(dir_ + "/pipewire-pulse.conf", pulse_config("unix:" + pulse_socket))) {
    error_ = "cannot write " + dir_ + "/pipewire-pulse.conf";
    return false;
  }

  const std::vector<std::string> overrides = {
      "HOME=" + home, "XDG_RUNTIME_DIR=" + run, "PIPEWIRE_RUNTIME_DIR=" + run,
      "PIPEWIRE_REMOTE=" + socket, "WIREPLUMBER_CONFIG_DIR=" + dir_ + "/wireplumber"};
  const std::vector<std::string> env = environment_with(overrides);
  // A killed daemon leaves its socket and lock behind too: without this the wait below
  // would pass at once, and the session manager could find no daemon listening yet.
  ::unlink(socket.c_str());
  ::unlink((socket + ".lock").c_str());
  int err = 0;
  // Only the daemon reads its configuration from the private folder; its clients (the
  // session manager, pw-metadata) keep the installed client configuration.
  daemon_ =
      spawn({"pipewire", "-c", "pipewire.conf"},
            environment_plus(overrides, {"PIPEWIRE_CONFIG_DIR=" + dir_}), dir_ + "/pw.log", &err);
  if (daemon_ < 0) {
    error_ = errno_text("starting pipewire", err);
    return false;
  }
  // The session manager connects once the socket is there.
  const int64_t deadline = now_ns() + int64_t(kReadyBoundMs) * 1000000;
  struct stat st;
  while (::stat(socket.c_str(), &st) != 0) {
    if (!process_alive(daemon_) || now_ns() >= deadline) {
      error_ = "pipewire did not open its socket; its log:\n" + file_tail(dir_ + "/pw.log", 20);
      stop();
      return false;
    }
    sleep_ms(10);
  }
  session_ = spawn({"wireplumber"}, env, dir_ + "/wp.log", &err);
  if (session_ < 0) {
    error_ = errno_text("starting wireplumber", err);
    stop();
    return false;
  }

  // Ready when the session manager has made the pipe source the default source: only then
  // does a capture stream get linked to it.
  const std::string probe = dir_ + "/probe.txt";
  bool ready = false;
  while (!ready && now_ns() < deadline) {
    if (!process_alive(daemon_) || !process_alive(session_)) break;
    ::unlink(probe.c_str());
    run_bounded({"pw-metadata", "-r", socket, "0", "default.audio.source"}, env, probe,
                kProbeBoundMs, &err);
    if (err != 0) {
      error_ = errno_text("starting pw-metadata", err);
      stop();
      return false;
    }
    ready = read_file(probe).find("\"pipesrc\"") != std::string::npos;
    if (!ready) sleep_ms(20);
  }
  if (!ready) {
    error_ = health();
    if (error_.empty())
      error_ = "the session manager did not make pipesrc the default source within " +
               std::to_string(kReadyBoundMs / 1000) + " s";
    // The folder goes with the server: keep what the logs said in the message.
    error_ += "\nthe last probe printed:\n" + file_tail(probe, 10) + "wireplumber's log:\n" +
              file_tail(dir_ + "/wp.log", 30) + "pipewire's log:\n" +
              file_tail(dir_ + "/pw.log", 30);
    stop();
    return false;
  }
  if (!start_pulse(overrides, pulse_socket, deadline)) return false;

  const std::string conf = dir_ + "/asound.conf";
  if (!write_file(conf, "pcm_type.pipewire { lib \"" + plugins +
                            "/libasound_module_pcm_pipewire.so\" }\n"
                            "ctl_type.pipewire { lib \"" +
                            plugins +
                            "/libasound_module_ctl_pipewire.so\" }\n"
                            "pcm.!default { type pipewire server \"" +
                            socket +
                            "\" }\n"
                            "ctl.!default { type pipewire server \"" +
                            socket + "\" }\npcm.null { type null }\n")) {
    stop();
    error_ = "cannot write " + conf;
    return false;
  }
  // ALSA unloads the plugin when its configuration is freed, and the leak checker can then
  // no longer tell whose the plugin's (and its library's) leaks are: keep it loaded.
  static void *const kept = dlopen((plugins + "/libasound_module_pcm_pipewire.so").c_str(),
                                   RTLD_NOW | RTLD_NODELETE);
  (void)kept;
  alsa_.point(conf);
  libpulse_.point("unix:" + pulse_socket);
  libpipewire_.point(socket);
  error_.clear();
  return true;
}

bool PipeWireServer::start_pulse(const std::vector<std::string> &overrides,
                                 const std::string &socket, int64_t deadline) {
  // A killed pipewire-pulse leaves its socket behind.
  ::unlink(socket.c_str());
  const std::string address = "PULSE_SERVER=unix:" + socket;
  int err = 0;
  // It asks the session bus for a name it does not need: with no bus at this address it
  // gives up at once, instead of having one started under an X display.
  pulse_ =
      spawn({"pipewire-pulse", "-c", "pipewire-pulse.conf"},
            environment_plus(overrides, {"PIPEWIRE_CONFIG_DIR=" + dir_, address,
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"}),
            dir_ + "/pp.log", &err);
  if (pulse_ < 0) {
    error_ = errno_text("starting pipewire-pulse", err);
    stop();
    return false;
  }
  // Ready when a client of the protocol, pointed at the socket alone, sees the pipe source
  // as the default source.
  const std::vector<std::string> client_env = environment_plus(overrides, {address});
  const std::string probe = dir_ + "/probe.txt";
  while (now_ns() < deadline) {
    if (!process_alive(pulse_)) break;
    struct stat st;
    if (::stat(socket.c_str(), &st) != 0) { // not listening yet
      sleep_ms(5);
      continue;
    }
    ::unlink(probe.c_str());
    if (run_bounded({"pactl", "info"}, client_env, probe, kProbeBoundMs, &err) &&
        read_file(probe).find("\nDefault Source: pipesrc\n") != std::string::npos)
      return true;
    if (err != 0) {
      error_ = errno_text("starting pactl", err);
      stop();
      return false;
    }
    // Up, but another default: make it ours once the source is listed.
    if (run_bounded({"pactl", "list", "short", "sources"}, client_env, probe, kProbeBoundMs,
                    &err) &&
        read_file(probe).find("\tpipesrc\t") != std::string::npos)
      run_bounded({"pactl", "set-default-source", "pipesrc"}, client_env, "", kProbeBoundMs, &err);
    sleep_ms(20);
  }
  error_ = (process_alive(pulse_) ? "pipewire-pulse did not serve pipesrc as the default source"
                                  : "pipewire-pulse ended at start") +
           std::string("; the last probe printed:\n") + file_tail(probe, 20) +
           "pipewire-pulse's log:\n" + file_tail(dir_ + "/pp.log", 30);
  stop();
  return false;
}

std::string PipeWireServer::health() const {
  if (daemon_ <= 0) return "the server is not running";
  if (!process_alive(daemon_))
    return "pipewire (pid " + std::to_string(daemon_) + ") is gone (see " + dir_ + "/pw.log)";
  if (!process_alive(session_))
    return "the session manager (wireplumber) is gone: nothing links a capture stream (see " +
           dir_ + "/wp.log)";
  if (!process_alive(pulse_))
    return "pipewire-pulse is gone: PulseAudio-protocol clients reach nothing (see " + dir_ +
           "/pp.log)";
  return {};
}

void PipeWireServer::stop() {
  end_process(pulse_, false);
  end_process(session_, false);
  end_process(daemon_, false);
}

void PipeWireServer::kill_hard() {
  end_process(daemon_, true);
  // pipewire-pulse drops its clients when the daemon dies, then lingers refusing new ones
  // (for a minute and more): the server crashes as a whole.
  end_process(pulse_, true);
  // The session manager loses its daemon; it goes with it so that a restart starts afresh.
  end_process(session_, false);
}

bool PipeWireServer::restart() {
  if (dir_.empty()) {
    error_ = "restart before a first start";
    return false;
  }
  stop();
  return start(options_);
}

std::vector<std::string> PipeWireServer::client_environment() const {
  return {"PIPEWIRE_REMOTE=" + dir_ + "/run/pipewire-0", "PULSE_SERVER=unix:" + dir_ + "/native"};
}

void PipeWireServer::kill_session_manager() { end_process(session_, true); }

PipeWireServer::~PipeWireServer() {
  stop();
  alsa_.restore();
  libpulse_.restore();
  libpipewire_.restore();
  remove_dir(dir_);
}

} // namespace sonvel_test
