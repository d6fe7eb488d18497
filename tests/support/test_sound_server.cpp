// The harness itself, against the server SONVEL_TEST_SERVER picks: a ramp fed into the
// private server comes out of ALSA's default device and out of the PulseAudio protocol's
// default source complete and in order; the ramp reader tells a clocked server's silence
// from lost frames; "no sound device" really leaves nothing to open or connect to; a stopped
// server refuses opens and a restarted one records again through the same configuration,
// with nothing of a killed one left running; the environment is put back as it was; a
// session manager that is gone is seen; stopping the feeder returns even when the server was
// killed; the shell script (both servers) and sonvel_feed work.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "ramp_check.h"
#include "sound_server.h"
#include "watchdog.h"
#include "x_session.h"

#include <alsa/asoundlib.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using sonvel_test::Feeder;
using sonvel_test::NoSoundDevice;
using sonvel_test::PipeWireServer;
using sonvel_test::PulseServer;
using sonvel_test::RampReport;
using sonvel_test::RampStart;
using sonvel_test::ServerKind;
using sonvel_test::ServerOptions;
using sonvel_test::SoundServer;
using sonvel_test::Watchdog;

namespace {

// A bare nonblocking reader of ALSA's default capture device.
struct Reader {
  snd_pcm_t *pcm = nullptr;
  ~Reader() {
    if (pcm) snd_pcm_close(pcm);
  }
  int open(snd_pcm_format_t format, unsigned rate, unsigned channels) {
    int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (rc < 0) return rc;
    return snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1,
                              100000);
  }
  // Reads `frames` frames into out, waiting on the PCM's descriptors; stops at the deadline.
  size_t read(std::vector<uint8_t> &out, size_t frames, size_t frame_bytes,
              std::chrono::steady_clock::time_point deadline) {
    out.assign(frames * frame_bytes, 0);
    size_t got = 0;
    while (got < frames && std::chrono::steady_clock::now() < deadline) {
      snd_pcm_sframes_t n = snd_pcm_readi(pcm, out.data() + got * frame_bytes, frames - got);
      if (n > 0) {
        got += size_t(n);
      } else if (n == -EAGAIN) {
        pollfd fds[8];
        int count = snd_pcm_poll_descriptors(pcm, fds, 8);
        poll(fds, nfds_t(count), 100);
      } else if (snd_pcm_recover(pcm, int(n), 1) < 0) {
        break;
      }
    }
    out.resize(got * frame_bytes);
    return got;
  }
};

#define REQUIRE_SERVER()                                                                           \
  if (!SoundServer::installed()) GTEST_SKIP() << SoundServer::missing()

// Frames as the ramp writes them (numbers), silence (-1), or a damaged frame (-2).
std::vector<uint8_t> stream_of(const ServerOptions &shape, const std::vector<long> &frames) {
  const Feeder::Generator ramp = Feeder::ramp(shape);
  const size_t fb = (shape.format == "u8" ? 1 : 2) * size_t(shape.channels);
  std::vector<uint8_t> out, one(fb);
  for (long f : frames) {
    if (f >= 0) {
      ramp(uint64_t(f), 1, one.data());
    } else {
      std::fill(one.begin(), one.end(), shape.format == "u8" ? 0x80 : 0);
      if (f == -2) one[fb - 1] = 0x55;
    }
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

std::vector<long> run(long from, long count) {
  std::vector<long> v;
  for (long i = 0; i < count; ++i)
    v.push_back(from + i);
  return v;
}

std::vector<long> join(std::initializer_list<std::vector<long>> parts) {
  std::vector<long> v;
  for (const auto &p : parts)
    v.insert(v.end(), p.begin(), p.end());
  return v;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A variable of this process's environment, "(unset)" when it is not set.
std::string variable(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "(unset)";
}

// What `pactl info` prints when it reaches a server through this process's own environment
// (inherited as it is: PULSE_SERVER, nothing added); empty when it reaches none.
std::string pactl_info() { return sonvel_test::output_of("pactl info", 5); }

// The programs of this process's child processes, zombies included ("pipewire Z").
std::vector<std::string> child_processes() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::istringstream pids(slurp(task.path().string() + "/children"));
    for (std::string pid; pids >> pid;) {
      const std::string stat = slurp("/proc/" + pid + "/stat");
      const size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
        continue;
      found.push_back(stat.substr(open + 1, close - open - 1) + " " + stat[close + 2]);
    }
  }
  return found;
}

// Records the default source with the PulseAudio protocol's own recorder, a child that
// inherits this process's environment, while a ramp is fed; `frames` frames, or fewer with
// the reason in *why.
std::vector<uint8_t> record_through_libpulse(const SoundServer &server, size_t frames,
                                             std::string *why) {
  const ServerOptions &o = server.options();
  const size_t frame_bytes = o.channels * (o.format == "u8" ? 1 : 2);
  const std::string out = server.dir() + "/parec.raw", err = server.dir() + "/parec.err";
  std::remove(out.c_str());
  // The protocol's default fragment is two seconds: ask for small ones.
  sonvel_test::Child parec({"parec", "--raw", "--format=" + o.format,
                            "--rate=" + std::to_string(o.rate),
                            "--channels=" + std::to_string(o.channels), "--latency-msec=20"},
                           out, err);
  // Feed only once the stream is there: before that, what the server reads from the FIFO
  // goes nowhere (PulseAudio) or waits there as lasting latency (PipeWire).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sonvel_test::output_of("pactl list short source-outputs", 5).empty()) {
    if (!parec.alive() || std::chrono::steady_clock::now() >= deadline) {
      *why = "parec never had a stream:\n" + sonvel_test::file_tail(err, 10);
      return {};
    }
    std::this_thread::sleep_for(10ms);
  }
  Feeder feeder(server, Feeder::ramp(o));
  feeder.start();
  struct stat st {};
  while ((::stat(out.c_str(), &st) != 0 || size_t(st.st_size) < frames * frame_bytes) &&
         parec.alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  feeder.stop();
  if (!feeder.error().empty()) *why = "the feeder: " + feeder.error();
  const std::string text = slurp(out);
  std::vector<uint8_t> got(text.begin(),
                           text.begin() + std::min(text.size(), frames * frame_bytes));
  if (got.size() < frames * frame_bytes)
    *why += "parec recorded " + std::to_string(text.size()) + " bytes:\n" +
            sonvel_test::file_tail(err, 10) + server.health();
  return got;
}

} // namespace

struct RampReadCase {
  const char *name;
  const char *format;
  unsigned channels;
  std::vector<long> frames;
  RampStart from;
  long start;
  bool only_silence_before;
  uint64_t ramp_frames, inserted_silence, breaks, trailing_silence;
};

void PrintTo(const RampReadCase &c, std::ostream *os) { *os << c.name; }

class RampReading : public ::testing::TestWithParam<RampReadCase> {};

// The reader must never take a lost, repeated or damaged frame for the server's silence, and
// must find the ramp's start behind silence (mono 16-bit frame 0 looks silent) and behind
// what a session before left in the server.
TEST_P(RampReading, TellsSilenceFromFaults) {
  const RampReadCase &c = GetParam();
  ServerOptions shape;
  shape.format = c.format;
  shape.channels = c.channels;
  const RampReport r = sonvel_test::read_ramp(stream_of(shape, c.frames), shape, c.from);
  EXPECT_EQ(c.start, r.start) << r.describe();
  EXPECT_EQ(c.only_silence_before, r.only_silence_before) << r.describe();
  EXPECT_EQ(c.ramp_frames, r.ramp_frames) << r.describe();
  EXPECT_EQ(c.inserted_silence, r.inserted_silence) << r.describe();
  EXPECT_EQ(c.breaks, r.breaks) << r.describe();
  EXPECT_EQ(c.trailing_silence, r.trailing_silence) << r.describe();
  EXPECT_EQ(c.breaks == 0 && c.start >= 0, r.unbroken());
}

const long S = -1, D = -2; // silence, a damaged frame

INSTANTIATE_TEST_SUITE_P(
    Streams, RampReading,
    ::testing::Values(
        RampReadCase{"Clean", "s16le", 1, run(0, 1000), RampStart::at_zero, 0, true, 1000, 0, 0, 0},
        RampReadCase{"SilenceBeforeMono", "s16le", 1, join({{S, S, S}, run(0, 500)}),
                     RampStart::at_zero, 3, true, 500, 0, 0, 0},
        RampReadCase{"SilenceBeforeStereo", "s16le", 2, join({{S, S}, run(0, 500)}),
                     RampStart::at_zero, 2, true, 500, 0, 0, 0},
        RampReadCase{"SilenceBeforeU8", "u8", 1, join({{S, S, S, S}, run(0, 600)}),
                     RampStart::at_zero, 4, true, 600, 0, 0, 0},
        RampReadCase{"InsertedSilence", "s16le", 1,
                     join({run(0, 300), std::vector<long>(256, S), run(300, 300)}),
                     RampStart::at_zero, 0, true, 600, 256, 0, 0},
        RampReadCase{"InsertedSilenceU8", "u8", 2,
                     join({run(0, 300), std::vector<long>(256, S), run(300, 300)}),
                     RampStart::at_zero, 0, true, 600, 256, 0, 0},
        RampReadCase{"SilenceOverLostFrames", "s16le", 1,
                     join({run(0, 300), std::vector<long>(10, S), run(310, 300)}),
                     RampStart::at_zero, 0, true, 600, 10, 1, 0},
        RampReadCase{"LostFrames", "s16le", 2, join({run(0, 300), run(310, 300)}),
                     RampStart::at_zero, 0, true, 600, 0, 1, 0},
        RampReadCase{"RepeatedFrames", "u8", 1, join({run(0, 300), run(290, 300)}),
                     RampStart::at_zero, 0, true, 600, 0, 1, 0},
        RampReadCase{"DamagedFrame", "s16le", 2, join({run(0, 300), {D}, run(301, 99)}),
                     RampStart::at_zero, 0, true, 399, 0, 2, 0},
        RampReadCase{"SilenceAtTheEnd", "s16le", 1, join({run(0, 300), {S, S, S, S}}),
                     RampStart::at_zero, 0, true, 300, 0, 0, 4},
        RampReadCase{"WrapThroughZero", "s16le", 1, run(65000, 1000), RampStart::anywhere, 0,
                     true, 1000, 0, 0, 0},
        RampReadCase{"LeftoverOfTheLastSession", "s16le", 1,
                     join({run(44000, 100), {S, S}, run(0, 500)}), RampStart::at_zero, 102, false,
                     500, 0, 0, 0},
        RampReadCase{"ResumedMidRamp", "s16le", 1, join({{S, S}, run(7000, 200)}),
                     RampStart::anywhere, 2, true, 200, 0, 0, 0},
        RampReadCase{"NoRamp", "s16le", 1, std::vector<long>(100, S), RampStart::at_zero, -1,
                     true, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<RampReadCase> &info) { return info.param.name; });

enum class Through { alsa, libpulse };

struct RampCase {
  const char *name;
  Through through;
  unsigned rate, channels;
  const char *format;
};

void PrintTo(const RampCase &c, std::ostream *os) { *os << c.name; }

class HarnessRamp : public ::testing::TestWithParam<RampCase> {};

// Through ALSA's default device, and through the PulseAudio protocol's default source as a
// client of it finds the server from this process's environment.
TEST_P(HarnessRamp, ArrivesUnbroken) {
  REQUIRE_SERVER();
  const RampCase c = GetParam();
  SoundServer server;
  ASSERT_TRUE(server.start({c.rate, c.channels, c.format})) << server.error();
  const bool u8 = std::string(c.format) == "u8";
  const size_t frame_bytes = c.channels * (u8 ? 1 : 2);
  size_t frames = 0;
  std::vector<uint8_t> got;
  if (c.through == Through::alsa) {
    Reader reader;
    ASSERT_EQ(0, reader.open(u8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE, c.rate, c.channels));
    ASSERT_EQ(0, snd_pcm_start(reader.pcm));
    Feeder feeder(server, Feeder::ramp(server.options()));
    feeder.start();
    frames = c.rate; // one second
    ASSERT_EQ(frames,
              reader.read(got, frames, frame_bytes, std::chrono::steady_clock::now() + 10s))
        << server.health();
    feeder.stop();
    EXPECT_TRUE(feeder.connected());
    EXPECT_EQ("", feeder.error());
  } else {
    if (!sonvel_test::installed("parec")) GTEST_SKIP() << "parec is missing (pulseaudio-utils)";
    frames = c.rate * 3 / 10;
    std::string why;
    got = record_through_libpulse(server, frames, &why);
    ASSERT_EQ(frames * frame_bytes, got.size()) << why;
    EXPECT_EQ("", why);
  }

  const RampReport r = sonvel_test::read_ramp(got, server.options());
  EXPECT_TRUE(r.unbroken()) << r.describe();
  EXPECT_TRUE(r.only_silence_before) << r.describe();
  EXPECT_GT(r.ramp_frames, frames / 2) << r.describe();
  if (server.kind() == ServerKind::pulse) {
    // The pipe-source has no clock: nothing but the ramp, from its first frame.
    EXPECT_EQ(0, r.start) << "the first frame written is the first read";
    EXPECT_EQ(0u, r.inserted_silence + r.trailing_silence) << r.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, HarnessRamp,
    ::testing::Values(RampCase{"AlsaMono16", Through::alsa, 44100, 1, "s16le"},
                      RampCase{"AlsaStereo16", Through::alsa, 48000, 2, "s16le"},
                      RampCase{"AlsaMonoU8", Through::alsa, 22050, 1, "u8"},
                      RampCase{"LibpulseMono16", Through::libpulse, 44100, 1, "s16le"},
                      RampCase{"LibpulseStereo16", Through::libpulse, 48000, 2, "s16le"},
                      RampCase{"LibpulseMonoU8", Through::libpulse, 22050, 1, "u8"}),
    [](const ::testing::TestParamInfo<RampCase> &info) { return info.param.name; });

TEST(Harness, NoSoundDeviceLeavesNothingToOpen) {
  NoSoundDevice none;
  snd_pcm_t *pcm = nullptr;
  EXPECT_EQ(-ENOENT, snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK));
  // Pointed, not merely unset: a desktop's own server must not answer either.
  const std::string pulse = variable("PULSE_SERVER");
  ASSERT_EQ(0u, pulse.rfind("unix:", 0)) << pulse;
  struct stat st {};
  EXPECT_NE(0, ::stat(pulse.substr(5).c_str(), &st)) << pulse << " exists";
  if (!sonvel_test::installed("pactl")) GTEST_SKIP() << "pactl is missing (pulseaudio-utils)";
  EXPECT_EQ("", pactl_info()) << "a PulseAudio-protocol client found a server";
}

// A server and "no sound device" point this process's ALSA and PulseAudio client library;
// once gone, both variables are back as they were, set or not.
TEST(Harness, EnvironmentIsPutBack) {
  REQUIRE_SERVER();
  // The test's own changes, undone however it ends.
  struct Saved {
    const char *name;
    std::string value;
    bool set;
  };
  struct Kept {
    std::vector<Saved> saved;
    ~Kept() {
      for (const Saved &s : saved)
        if (s.set)
          setenv(s.name, s.value.c_str(), 1);
        else
          unsetenv(s.name);
    }
  } kept;
  std::vector<Saved> &saved = kept.saved;
  for (const char *name : {"ALSA_CONFIG_PATH", "PULSE_SERVER"}) {
    const char *v = std::getenv(name);
    saved.push_back({name, v ? v : "", v != nullptr});
  }
  for (const bool before_set : {false, true}) {
    SCOPED_TRACE(before_set ? "set before" : "unset before");
    for (const Saved &s : saved)
      if (before_set)
        setenv(s.name, ("/before/" + std::string(s.name)).c_str(), 1);
      else
        unsetenv(s.name);
    for (const bool server_side : {true, false}) {
      SCOPED_TRACE(server_side ? "a server" : "no sound device");
      if (server_side) {
        SoundServer server;
        ASSERT_TRUE(server.start()) << server.error();
        const std::string pulse = "unix:" + server.dir() + "/native";
        EXPECT_EQ(pulse, variable("PULSE_SERVER"));
        const std::vector<std::string> env = server.client_environment();
        EXPECT_NE(env.end(), std::find(env.begin(), env.end(), "PULSE_SERVER=" + pulse));
      } else {
        NoSoundDevice none;
      }
      for (const Saved &s : saved)
        EXPECT_EQ(before_set ? "/before/" + std::string(s.name) : "(unset)", variable(s.name));
    }
  }
}

TEST(Harness, StoppedServerRefusesOpens) {
  REQUIRE_SERVER();
  SoundServer server;
  ASSERT_TRUE(server.start()) << server.error();
  server.stop();
  EXPECT_FALSE(server.running());
  snd_pcm_t *pcm = nullptr;
  const int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc == 0) snd_pcm_close(pcm);
  // Each server's ALSA plugin has its own word for it.
  EXPECT_EQ(server.kind() == ServerKind::pipewire ? -EHOSTDOWN : -ECONNREFUSED, rc);
  EXPECT_EQ("", pactl_info()) << "a PulseAudio-protocol client found the stopped server";
  EXPECT_EQ(std::vector<std::string>{}, child_processes());
}

// Restarted after a stop and after a kill (which leaves the FIFO behind): the same socket
// and FIFO, so the ALSA configuration read before the restart records again.
TEST(Harness, RestartKeepsTheFifoAndRecordsAgain) {
  REQUIRE_SERVER();
  SoundServer server;
  ASSERT_TRUE(server.start()) << server.error();
  const std::string fifo = server.fifo();
  const std::string config = variable("ALSA_CONFIG_PATH");
  const std::string pulse_server = variable("PULSE_SERVER");
  EXPECT_EQ("unix:" + server.dir() + "/native", pulse_server);
  const bool pipewire = server.kind() == ServerKind::pipewire;
  const std::string program = pipewire ? "pipewire\n" : "pulseaudio\n";
  EXPECT_EQ(program, slurp("/proc/" + std::to_string(server.pid()) + "/comm"));
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "after kill_hard" : "after stop");
    const int old_pid = server.pid();
    if (killed)
      server.kill_hard();
    else
      server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(-1, server.pid());
    // Nothing of the server lingers, not even pipewire-pulse, which outlives a killed daemon.
    EXPECT_EQ(std::vector<std::string>{}, child_processes());
    ASSERT_TRUE(server.restart()) << server.error();
    EXPECT_TRUE(server.running());
    EXPECT_EQ("", server.health());
    EXPECT_NE(old_pid, server.pid());
    EXPECT_EQ(program, slurp("/proc/" + std::to_string(server.pid()) + "/comm"));
    EXPECT_EQ(fifo, server.fifo());
    EXPECT_EQ(config, variable("ALSA_CONFIG_PATH"));
    EXPECT_EQ(pulse_server, variable("PULSE_SERVER"));
    // The process's own PULSE_SERVER leads a PulseAudio-protocol client to the new server.
    const std::string info = pactl_info();
    EXPECT_NE(std::string::npos, info.find("Server String: " + pulse_server + "\n")) << info;
    EXPECT_NE(std::string::npos, info.find("Default Source: pipesrc\n")) << info;
    EXPECT_EQ(pipewire, info.find("on PipeWire") != std::string::npos) << info;

    Reader reader;
    ASSERT_EQ(0, reader.open(SND_PCM_FORMAT_S16_LE, 44100, 1));
    ASSERT_EQ(0, snd_pcm_start(reader.pcm));
    Feeder feeder(server, Feeder::ramp(server.options()));
    feeder.start();
    std::vector<uint8_t> got;
    EXPECT_EQ(22050u, reader.read(got, 22050, 2, std::chrono::steady_clock::now() + 10s));
    feeder.stop();
    EXPECT_EQ("", feeder.error());
    const RampReport r = sonvel_test::read_ramp(got, server.options());
    EXPECT_TRUE(r.unbroken()) << r.describe();
  }
  server.stop();
  EXPECT_TRUE(server.restart()) << "restart of a server that is not running";
}

// With the daemon up and its session manager gone, an open still succeeds and nothing is
// ever recorded: the harness must say so rather than leave a test waiting for samples.
TEST(Harness, PipeWireSessionManagerGoneIsSeen) {
  if (!PipeWireServer::installed()) GTEST_SKIP() << PipeWireServer::missing();
  PipeWireServer server;
  ASSERT_TRUE(server.start()) << server.error();
  EXPECT_EQ("", server.health());
  server.kill_session_manager();
  EXPECT_NE(std::string::npos, server.health().find("session manager")) << server.health();
  server.kill_hard();
  EXPECT_NE("", server.health());
  ASSERT_TRUE(server.restart()) << server.error();
  EXPECT_EQ("", server.health());
}

TEST(Harness, FeederStopReturnsAfterServerKilled) {
  REQUIRE_SERVER();
  SoundServer server;
  ASSERT_TRUE(server.start()) << server.error();
  // No reader: the FIFO fills and the feeder waits for room, then meets the broken pipe.
  Feeder feeder(server, Feeder::ramp(server.options()));
  feeder.start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (feeder.frames_written() < 4410 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(feeder.frames_written(), 4410u) << feeder.error();
  server.kill_hard();
  std::this_thread::sleep_for(100ms);
  Watchdog dog("Feeder::stop after the server was killed", 5s);
  feeder.stop();
}

// The shell script, for each server.
class Script : public ::testing::TestWithParam<ServerKind> {
protected:
  void SetUp() override {
    const bool pipewire = GetParam() == ServerKind::pipewire;
    const std::string missing = pipewire ? PipeWireServer::missing()
                                         : (PulseServer::installed() ? "" : "pulseaudio is missing");
    if (!missing.empty()) GTEST_SKIP() << missing;
    char pattern[] = "/tmp/sonvel-sh-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    env_ = std::string("SONVEL_TEST_SERVER=") + (pipewire ? "pipewire" : "pulse") + " ";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::system((env_ + script_ + " stop " + dir_ + " >/dev/null 2>&1").c_str());
    std::system(("rm -rf " + dir_).c_str());
  }
  // Runs `body` in bash with the script's path in $script and the folder in $dir; its exit
  // code.
  int shell(const std::string &body) {
    const std::string file = dir_ + "/body.sh";
    std::ofstream(file) << "set -e\nscript=" << script_ << "\ndir=" << dir_ << "\nfeed="
                        << SONVEL_FEED_PROGRAM << "\n"
                        << body << "\n";
    const int rc = std::system(("timeout 60 env " + env_ + "bash " + file).c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // What arecord wrote, read as a ramp.
  RampReport recorded(const std::string &name) {
    const std::string text = slurp(dir_ + "/" + name);
    ServerOptions shape;
    shape.rate = 8000;
    return sonvel_test::read_ramp(std::vector<uint8_t>(text.begin(), text.end()), shape);
  }
  void expect_recorded(const std::string &name) {
    const RampReport r = recorded(name);
    EXPECT_TRUE(r.unbroken()) << r.describe();
    EXPECT_TRUE(r.only_silence_before) << r.describe();
    EXPECT_GT(r.ramp_frames, 4000u) << r.describe();
    if (GetParam() == ServerKind::pulse) {
      EXPECT_EQ(0, r.start) << r.describe();
    }
  }

  const std::string script_ = SONVEL_SOUND_SERVER_SCRIPT;
  std::string dir_, env_;
};

// start prints the export lines; a shell evaluates them and records with ALSA's own tool
// while sonvel_feed writes two seconds of ramp.
const char record_one_second[] =
    "arecord -q -D default -f S16_LE -r 8000 -c 1 -t raw -d 1 \"$dir/$1\" & rec=$!\n"
    "sleep 0.3\n"
    "\"$feed\" --fifo \"$SOUND_SERVER_FIFO\" --rate 8000 --channels 1 --format s16le --ramp "
    "--seconds 2\n"
    "wait $rec\n";

TEST_P(Script, StartsRecordsAndStops) {
  EXPECT_EQ(0, shell(std::string("record() {\n") + record_one_second +
                     "}\n"
                     "eval \"$(\"$script\" start \"$dir\" 8000 1 s16le)\"\n"
                     "test -n \"$SOUND_SERVER_PID\"\n"
                     "record out.raw\n"
                     "pid=$SOUND_SERVER_PID\n"
                     "\"$script\" stop \"$dir\"\n"
                     // Gone, or a zombie nobody has reaped yet (kill -0 still answers then).
                     "s=$(cat /proc/$pid/stat 2>/dev/null) || exit 0\n"
                     "s=${s##*) }; test \"${s:0:1}\" = Z\n"));
  expect_recorded("out.raw");
}

// A killed server leaves its FIFO behind; the next start removes it and records again.
TEST_P(Script, StartsAgainAfterTheServerWasKilled) {
  EXPECT_EQ(0, shell(std::string("record() {\n") + record_one_second +
                     "}\n"
                     "eval \"$(\"$script\" start \"$dir\" 8000 1 s16le)\"\n"
                     "kill -KILL $SOUND_SERVER_PID\n"
                     "sleep 0.3\n"
                     "test -p \"$dir/src.fifo\"\n"
                     "eval \"$(\"$script\" start \"$dir\" 8000 1 s16le)\"\n"
                     "record again.raw\n"
                     "\"$script\" stop \"$dir\"\n"));
  expect_recorded("again.raw");
}

// Something else where the FIFO belongs: the source cannot load, and start must say so
// and fail rather than report a server that records nothing.
TEST_P(Script, FailsLoudlyWhenTheSourceDoesNotLoad) {
  EXPECT_EQ(0, shell("mkdir -p \"$dir/src.fifo\"\n"
                     "if \"$script\" start \"$dir\" 8000 1 s16le >\"$dir/out\" 2>\"$dir/err\"; then\n"
                     "  echo 'start reported success'; exit 1\n"
                     "fi\n"
                     "test ! -s \"$dir/out\"\n"
                     "grep -q '^sound-server: ' \"$dir/err\"\n"
                     "! ls \"$dir\"/*.pid 2>/dev/null\n"));
  std::printf("start's message: %s", slurp(dir_ + "/err").c_str());
}

INSTANTIATE_TEST_SUITE_P(Servers, Script,
                         ::testing::Values(ServerKind::pulse, ServerKind::pipewire),
                         [](const ::testing::TestParamInfo<ServerKind> &info) {
                           return std::string(SoundServer::name(info.param));
                         });
