// The harness itself, against the server SONVEL_TEST_SERVER picks: a ramp fed into the
// private server comes out of ALSA's default device complete and in order; "no sound device"
// really leaves nothing to open; a stopped server refuses opens and a restarted one records
// again through the same configuration; stopping the feeder returns even when the server was
// killed; the shell script and sonvel_feed work.
#include "sound_server.h"
#include "watchdog.h"

#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using sonvel_test::Feeder;
using sonvel_test::NoSoundDevice;
using sonvel_test::PulseServer;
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

// The first frame at which a 16-bit ramp breaks, or -1 when it is unbroken.
long ramp_break_s16(const std::vector<uint8_t> &bytes, unsigned channels) {
  const size_t samples = bytes.size() / 2;
  for (size_t i = 1; i < samples; ++i) {
    const uint16_t prev = uint16_t(bytes[2 * i - 2] | bytes[2 * i - 1] << 8);
    const uint16_t cur = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    if (uint16_t(prev + 1) != cur) return long(i / channels);
  }
  return -1;
}

#define REQUIRE_PULSE()                                                                            \
  if (!PulseServer::installed())                                                                   \
  GTEST_SKIP() << "pulseaudio and pactl are not installed (see .ci/install-deps)"

#define REQUIRE_SERVER()                                                                           \
  if (!SoundServer::installed()) GTEST_SKIP() << SoundServer::missing()

} // namespace

struct RampCase {
  unsigned rate, channels;
  const char *format;
};

class HarnessRamp : public ::testing::TestWithParam<RampCase> {};

TEST_P(HarnessRamp, ArrivesThroughAlsaUnbroken) {
  REQUIRE_SERVER();
  const RampCase c = GetParam();
  SoundServer server;
  ASSERT_TRUE(server.start({c.rate, c.channels, c.format})) << server.error();
  const bool u8 = std::string(c.format) == "u8";
  Reader reader;
  ASSERT_EQ(0, reader.open(u8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE, c.rate, c.channels));
  ASSERT_EQ(0, snd_pcm_start(reader.pcm));

  Feeder feeder(server, Feeder::ramp(server.options()));
  feeder.start();
  const size_t frame_bytes = c.channels * (u8 ? 1 : 2);
  const size_t frames = c.rate; // one second
  std::vector<uint8_t> got;
  ASSERT_EQ(frames, reader.read(got, frames, frame_bytes, std::chrono::steady_clock::now() + 10s));
  feeder.stop();
  EXPECT_TRUE(feeder.connected());
  EXPECT_EQ("", feeder.error());

  if (u8) {
    for (size_t i = 1; i < frames; ++i)
      ASSERT_EQ(uint8_t(got[(i - 1) * frame_bytes] + 1), got[i * frame_bytes]) << "frame " << i;
  } else {
    EXPECT_EQ(-1, ramp_break_s16(got, c.channels));
    EXPECT_EQ(0, got[0] | got[1] << 8) << "the first frame written is the first read";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, HarnessRamp,
                         ::testing::Values(RampCase{44100, 1, "s16le"}, RampCase{48000, 2, "s16le"},
                                           RampCase{22050, 1, "u8"}));

TEST(Harness, NoSoundDeviceLeavesNothingToOpen) {
  NoSoundDevice none;
  snd_pcm_t *pcm = nullptr;
  EXPECT_EQ(-ENOENT, snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK));
}

TEST(Harness, StoppedServerRefusesOpens) {
  REQUIRE_SERVER();
  SoundServer server;
  ASSERT_TRUE(server.start()) << server.error();
  server.stop();
  EXPECT_FALSE(server.running());
  snd_pcm_t *pcm = nullptr;
  EXPECT_EQ(-ECONNREFUSED, snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK));
}

// Restarted after a stop and after a kill (which leaves the FIFO behind): the same socket
// and FIFO, so the ALSA configuration read before the restart records again.
TEST(Harness, RestartKeepsTheFifoAndRecordsAgain) {
  REQUIRE_SERVER();
  SoundServer server;
  ASSERT_TRUE(server.start()) << server.error();
  const std::string fifo = server.fifo();
  const std::string config = std::getenv("ALSA_CONFIG_PATH");
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "after kill_hard" : "after stop");
    if (killed)
      server.kill_hard();
    else
      server.stop();
    ASSERT_TRUE(server.restart()) << server.error();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(fifo, server.fifo());
    EXPECT_EQ(config, std::getenv("ALSA_CONFIG_PATH"));

    Reader reader;
    ASSERT_EQ(0, reader.open(SND_PCM_FORMAT_S16_LE, 44100, 1));
    ASSERT_EQ(0, snd_pcm_start(reader.pcm));
    Feeder feeder(server, Feeder::ramp(server.options()));
    feeder.start();
    std::vector<uint8_t> got;
    EXPECT_EQ(4410u, reader.read(got, 4410, 2, std::chrono::steady_clock::now() + 10s));
    feeder.stop();
    EXPECT_EQ("", feeder.error());
  }
  server.stop();
  EXPECT_TRUE(server.restart()) << "restart of a server that is not running";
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

TEST(Harness, ScriptAndFeedProgram) {
  REQUIRE_PULSE();
  char pattern[] = "/tmp/sonvel-script-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string dir = pattern;
  const std::string script = SONVEL_SOUND_SERVER_SCRIPT;

  // start prints the export lines; evaluate them in a shell that records with ALSA's own
  // tool while sonvel_feed writes two seconds of ramp.
  const std::string cmd = "set -e; eval \"$(" + script + " start " + dir +
                          " 8000 1 s16le)\"; test -n \"$SOUND_SERVER_PID\"; "
                          "arecord -q -D default -f S16_LE -r 8000 -c 1 -t raw -d 1 " +
                          dir + "/out.raw & rec=$!; sleep 0.3; " + SONVEL_FEED_PROGRAM +
                          " --fifo \"$SOUND_SERVER_FIFO\" --rate 8000 --channels 1 --format "
                          "s16le --ramp --seconds 2; wait $rec; " +
                          script + " stop " + dir;
  const int rc = std::system(("timeout 30 bash -c '" + cmd + "'").c_str());
  EXPECT_EQ(0, rc);

  std::vector<uint8_t> bytes;
  if (FILE *f = std::fopen((dir + "/out.raw").c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
      bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  EXPECT_EQ(16000u, bytes.size());
  EXPECT_EQ(-1, ramp_break_s16(bytes, 1));
  std::system(("rm -rf " + dir).c_str());
}
