// The layer's ways to the sound through PipeWire's and the server's own protocols, beside
// ALSA, on the private server SONVEL_TEST_SERVER names: which way SONVEL_BACKEND picks (seen
// in the server's list of clients), the fall-back to the next way when no daemon or server
// answers or the client libraries are missing, the source SONVEL_INPUT names (another one, a monitor, one that does
// not exist), a recording without a chosen input that follows the server's default source,
// and a burst after a stalled server.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "chosen_backend.h"
#include "pulse_server.h"
#include "sound_server.h"
#include "ramp_check.h"
#include "recorder.h"
#include "watchdog.h"
#include "wavein_api.h"
#include "wavein_test_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using sonvel_test::ChosenBackend;
using sonvel_test::Feeder;
using sonvel_test::SoundServer;
using sonvel_test::Recorder;
using sonvel_test::Watchdog;
using sonvel_test::joined_data;
using sonvel_test::s16_at;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a command of the server's own tools against `server`; its standard output.
std::string pactl(const SoundServer &server, const std::string &args) {
  std::string command;
  for (const std::string &entry : server.client_environment())
    command += entry + " ";
  command += "pactl " + args + " 2>&1";
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
      out.append(chunk, n);
    pclose(p);
  }
  return out;
}

// A falling ramp, so that a second source is told from the first's rising one.
Feeder::Generator falling_ramp() {
  return [](uint64_t first, unsigned frames, uint8_t *out) {
    for (unsigned i = 0; i < frames; ++i) {
      const uint16_t v = uint16_t(0xffff - (first + i));
      out[2 * i] = uint8_t(v);
      out[2 * i + 1] = uint8_t(v >> 8);
    }
  };
}

// +1 when each sample is the one before plus one, -1 when it is the one before minus one,
// 0 otherwise (or too short to say).
int slope(const std::vector<uint8_t> &bytes, size_t from, size_t count) {
  if (bytes.size() < 2 * (from + count) || count < 2) return 0;
  int seen = 0;
  for (size_t i = from + 1; i < from + count; ++i) {
    const int step = int16_t(uint16_t(s16_at(bytes, i) - s16_at(bytes, i - 1)));
    if (step != 1 && step != -1) return 0;
    if (seen != 0 && step != seen) return 0;
    seen = step;
  }
  return seen;
}

// The private server with a second pipe source beside its own, each fed with its ramp.
class ServerSource : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string missing = SoundServer::missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(server.start()) << server.error();
    second_fifo = server.dir() + "/second.fifo";
    for (const std::string &module :
         {"module-pipe-source source_name=second file=" + second_fifo +
              " format=s16le rate=44100 channels=1",
          std::string("module-null-sink sink_name=testsink")}) {
      const std::string loaded = pactl(server, "load-module " + module);
      ASSERT_NE(std::string::npos, loaded.find_first_of("0123456789")) << module << ": " << loaded;
    }
    rising = std::make_unique<Feeder>(server, Feeder::ramp(server.options()));
    falling = std::make_unique<Feeder>(second_fifo, server.options(), falling_ramp());
    rising->start();
    falling->start();
  }
  void TearDown() override {
    sonvel_test::close_left_open(rec);
    if (rising) rising->stop();
    if (falling) falling->stop();
    unsetenv("SONVEL_INPUT");
  }

  // Opens, records `buffers` buffers of 512 frames, and stops.
  void record(size_t buffers) {
    ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
    rec.add_buffers(4, 1024);
    rec.circulate();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
    ASSERT_TRUE(rec.wait_data(buffers, 10s)) << "nothing recorded";
    waveInStop(rec.handle);
  }

  SoundServer server;
  std::string second_fifo;
  std::unique_ptr<Feeder> rising, falling;
  Recorder rec;
};

// The ways a recording may take, as the server's list of clients shows it.
enum class Way { pipewire, server, alsa, refused };

struct BackendCase {
  const char *name;
  const char *backend;     // SONVEL_BACKEND, or null
  bool server_reachable;   // the server's protocol finds the server (ALSA always does)
  bool pipewire_reachable; // PipeWire's own protocol finds a daemon, where one runs
  bool library;            // the servers' client libraries are there
  Way on_pulse, on_pipewire; // the way taken on each kind of private server
};

void PrintTo(const BackendCase &c, std::ostream *os) { *os << c.name; }

void PrintTo(Way w, std::ostream *os) {
  static const char *const names[] = {"PipeWire's own protocol", "the server's protocol", "ALSA",
                                      "no way"};
  *os << names[int(w)];
}

// The way `program`'s recording took, by the server's list of clients: the servers' ALSA
// plugins name their clients after the program, each in its own words; a client of a
// server's own protocol is named by the program alone, and PipeWire's daemon marks its own.
Way way_in(const std::string &clients, const std::string &program) {
  if (clients.find("ALSA plug-in [" + program + "]") != std::string::npos ||
      clients.find("PipeWire ALSA [" + program + "]") != std::string::npos)
    return Way::alsa;
  // Each client's block, from one "Client #" to the next.
  for (size_t at = clients.find("Client #"); at != std::string::npos;) {
    const size_t next = clients.find("Client #", at + 1);
    const std::string block =
        clients.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (block.find("application.name = \"" + program + "\"") != std::string::npos)
      return block.find("pipewire.protocol = \"protocol-native\"") != std::string::npos &&
                     block.find("client.api = \"pipewire-pulse\"") == std::string::npos
                 ? Way::pipewire
                 : Way::server;
    at = next;
  }
  return Way::refused;
}


class BackendChoice : public ServerSource, public ::testing::WithParamInterface<BackendCase> {};

// The server's protocol, and PipeWire's own where the private server is PipeWire.
class ServerWay : public ServerSource, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override {
    if (std::strcmp(GetParam(), "pipewire") == 0 && SoundServer().kind() != sonvel_test::ServerKind::pipewire)
      GTEST_SKIP() << "PipeWire's own protocol needs the private PipeWire";
    ServerSource::SetUp();
  }
  bool own_protocol() const { return std::strcmp(GetParam(), "pipewire") == 0; }
};

} // namespace

TEST_P(BackendChoice, PicksTheWayItNames) {
  const BackendCase c = GetParam();
  Watchdog dog(c.name, 60s);
  ChosenBackend chosen(c.backend);
  sonvel_test::detail::EnvironmentPointing hidden("PULSE_SERVER");
  sonvel_test::detail::EnvironmentPointing no_daemon("PIPEWIRE_REMOTE");
  // ALSA names the server in its own configuration; these only hide it from the protocols.
  if (!c.server_reachable) hidden.point("unix:" + server.dir() + "/none");
  if (!c.pipewire_reachable) no_daemon.point(server.dir() + "/no-daemon");
  sonvel_wavein_hide_pulse_library(!c.library);
  const auto start = Clock::now();
  const MMRESULT opened = rec.open(Recorder::pcm_format(44100, 1, 16));
  const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  sonvel_wavein_hide_pulse_library(0);
  const std::string clients = pactl(server, "list clients");
  hidden.restore();
  no_daemon.restore();
  std::printf("%s: opened with %u in %.1f ms\n", c.name, opened, open_ms);
  EXPECT_LT(open_ms, 1000.0) << "not within the open's bound";
  const Way expect =
      server.kind() == sonvel_test::ServerKind::pipewire ? c.on_pipewire : c.on_pulse;
  if (expect == Way::refused) {
    EXPECT_EQ(MMRESULT(MMSYSERR_NODRIVER), opened);
    return;
  }
  ASSERT_EQ(MMSYSERR_NOERROR, opened);
  EXPECT_EQ(expect, way_in(clients, program_invocation_short_name)) << clients;
  rec.add_buffers(4, 1024);
  rec.circulate();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  ASSERT_TRUE(rec.wait_data(8, 10s)) << "nothing recorded";
  waveInStop(rec.handle);
  EXPECT_EQ(1, slope(joined_data(rec.messages_copy()), 0, 8 * 512)) << "not the default ramp";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, BackendChoice,
    ::testing::Values(
        //          name                   backend     server pipewire library  PulseAudio    PipeWire
        BackendCase{"unset",               nullptr,    true,  true,    true,    Way::server,  Way::pipewire},
        BackendCase{"pipewire",            "pipewire", true,  true,    true,    Way::refused, Way::pipewire},
        BackendCase{"pulse",               "pulse",    true,  true,    true,    Way::server,  Way::server},
        BackendCase{"alsa",                "alsa",     true,  true,    true,    Way::alsa,    Way::alsa},
        BackendCase{"unset_no_daemon",     nullptr,    true,  false,   true,    Way::server,  Way::server},
        BackendCase{"unset_no_server",     nullptr,    false, true,    true,    Way::alsa,    Way::pipewire},
        // (PipeWire's ALSA plugin reads PIPEWIRE_REMOTE too.)
        BackendCase{"unset_neither",       nullptr,    false, false,   true,    Way::alsa,    Way::refused},
        BackendCase{"pulse_no_server",     "pulse",    false, true,    true,    Way::refused, Way::refused},
        BackendCase{"pipewire_no_daemon",  "pipewire", true,  false,   true,    Way::refused, Way::refused},
        BackendCase{"unset_no_library",    nullptr,    true,  true,    false,   Way::alsa,    Way::alsa},
        BackendCase{"pulse_no_library",    "pulse",    true,  true,    false,   Way::refused, Way::refused},
        BackendCase{"pipewire_no_library", "pipewire", true,  true,    false,   Way::refused, Way::refused}),
    [](const ::testing::TestParamInfo<BackendCase> &info) { return std::string(info.param.name); });

TEST(BackendValue, AnUnknownValueIsRefused) {
  ChosenBackend chosen("jack");
  errno = 0;
  EXPECT_EQ(0u, waveInGetNumDevs());
  EXPECT_EQ(EINVAL, errno);
  HWAVEIN h = nullptr;
  const WAVEFORMATEX f = Recorder::pcm_format(44100, 1, 16);
  auto proc = +[](HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {};
  EXPECT_EQ(MMRESULT(MMSYSERR_ERROR), waveInOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(proc),
                                                 0, CALLBACK_FUNCTION));
  EXPECT_EQ(EINVAL, errno);
}

TEST_P(ServerWay, RecordsTheSourceItNamesAMonitorOrNoneThatIsMissing) {
  Watchdog dog("choosing sources", 60s);
  ChosenBackend chosen(GetParam());
  setenv("SONVEL_INPUT", "second", 1);
  EXPECT_EQ(1u, waveInGetNumDevs());
  ASSERT_NO_FATAL_FAILURE(record(8));
  EXPECT_EQ(-1, slope(joined_data(rec.messages_copy()), 0, 8 * 512)) << "not the second source";
  sonvel_test::close_left_open(rec);

  // The monitor of what plays on a sink: nothing, so silence, no ramp.  PipeWire's own
  // protocol names it by the sink's node too.
  std::vector<const char *> monitors = {"testsink.monitor"};
  if (own_protocol()) monitors.push_back("testsink");
  for (const char *name : monitors) {
    SCOPED_TRACE(name);
    Recorder monitor;
    setenv("SONVEL_INPUT", name, 1);
    EXPECT_EQ(1u, waveInGetNumDevs());
    ASSERT_EQ(MMSYSERR_NOERROR, monitor.open(Recorder::pcm_format(44100, 1, 16)));
    monitor.add_buffers(4, 1024);
    monitor.circulate();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(monitor.handle));
    EXPECT_TRUE(monitor.wait_data(4, 10s)) << "nothing recorded from the monitor";
    sonvel_test::close_left_open(monitor);
    const std::vector<uint8_t> heard = joined_data(monitor.messages_copy());
    EXPECT_FALSE(heard.empty());
    EXPECT_EQ(heard.size(), size_t(std::count(heard.begin(), heard.end(), 0))) << "not silence";
  }

  // Nor the monitor of a sink that is not there.
  for (const char *name : {"no-such-source", "no-such-sink.monitor"}) {
    SCOPED_TRACE(name);
    setenv("SONVEL_INPUT", name, 1);
    errno = 0;
    EXPECT_EQ(0u, waveInGetNumDevs());
    EXPECT_EQ(ENOENT, errno);
    errno = 0;
    EXPECT_EQ(MMRESULT(MMSYSERR_NODRIVER), rec.open(Recorder::pcm_format(44100, 1, 16)));
    EXPECT_EQ(ENOENT, errno);
  }
}

// Without a chosen input the recording moves with the server's default source, with no
// error, gap in the messages or reopen; a chosen one stays where it is.
TEST_P(ServerWay, FollowsTheDefaultSourceUnlessOneIsChosen) {
  Watchdog dog("following the default source", 60s);
  ChosenBackend chosen(GetParam());
  for (const bool chosen_input : {false, true}) {
    SCOPED_TRACE(chosen_input ? "pipesrc chosen" : "no input chosen");
    pactl(server, "set-default-source pipesrc");
    if (chosen_input) setenv("SONVEL_INPUT", "pipesrc", 1);
    Recorder r;
    ASSERT_EQ(MMSYSERR_NOERROR, r.open(Recorder::pcm_format(44100, 1, 16)));
    r.add_buffers(4, 1024);
    r.circulate();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(r.handle));
    ASSERT_TRUE(r.wait_data(8, 10s));
    const size_t before = r.data_messages();
    pactl(server, "set-default-source second");
    ASSERT_TRUE(r.wait_data(before + 40, 10s)) << "recording stopped at the switch";
    waveInStop(r.handle);
    const std::vector<uint8_t> all = joined_data(r.messages_copy());
    const size_t samples = all.size() / 2;
    // The last buffers come from the new default, or still from the chosen source.
    EXPECT_EQ(chosen_input ? 1 : -1, slope(all, samples - 10 * 512, 10 * 512));
    if (!chosen_input) {
      size_t first_falling = 0;
      for (size_t i = before * 512; i + 64 < samples && !first_falling; i += 64)
        if (slope(all, i, 64) == -1) first_falling = i;
      std::printf("the default moved: falling samples from buffer %zu (switched at %zu), "
                  "%.0f ms of sound after the switch\n",
                  first_falling / 512, before, (first_falling - before * 512) / 44.1);
    }
    for (const auto &m : r.messages_copy())
      EXPECT_NE(UINT(WIM_CLOSE), m.message) << "closed behind the program's back";
    sonvel_test::close_left_open(r);
    unsetenv("SONVEL_INPUT");
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ServerWay, ::testing::Values("pulse", "pipewire"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

// A server that stalls (frozen here, as a loaded machine does to it) sends what it owes in
// one burst once it runs again; more than the layer's ring holds waits in the client
// library, and not a frame is lost.
TEST_F(ServerSource, ABurstAfterAStallLosesNothing) {
  if (server.kind() == sonvel_test::ServerKind::pipewire)
    GTEST_SKIP() << "a frozen PipeWire loses frames of its own source (its clock runs on)";
  Watchdog dog("a stalled server", 60s);
  ChosenBackend chosen("pulse");
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(4, 1024);
  rec.circulate();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  ASSERT_TRUE(rec.wait_data(20, 10s));
  kill(server.pid(), SIGSTOP);
  std::this_thread::sleep_for(700ms);
  kill(server.pid(), SIGCONT);
  const size_t after = rec.data_messages();
  ASSERT_TRUE(rec.wait_data(after + 200, 20s)) << "recording did not go on";
  waveInStop(rec.handle);
  const sonvel_test::RampReport ramp = sonvel_test::read_ramp(
      joined_data(rec.messages_copy()), server.options(), sonvel_test::RampStart::anywhere);
  EXPECT_TRUE(ramp.unbroken()) << ramp.describe();
}
