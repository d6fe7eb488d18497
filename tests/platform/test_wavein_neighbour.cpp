// The layer is a good neighbour of a program that uses ALSA itself: the program's walk of
// ALSA's global configuration is never pulled from under it while the layer counts and
// opens, and the program's own ALSA error handler stays the one ALSA calls.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "pulse_server.h"
#include "recorder.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <atomic>
#include <cstdlib>
#include <cstdarg>
#include <thread>

using namespace std::chrono_literals;
using sonvel_test::PulseServer;
using sonvel_test::Recorder;
using sonvel_test::Watchdog;

namespace {

class LayerNeighbour : public ::testing::Test {
protected:
  void SetUp() override {
    if (!PulseServer::installed())
      GTEST_SKIP() << "pulseaudio and pactl are not installed (see .ci/install-deps)";
    ASSERT_TRUE(server.start()) << server.error();
  }
  PulseServer server;
};

// Counts and opens (and closes at once) for `how_long`.
void count_and_open(std::chrono::milliseconds how_long) {
  const auto end = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < end) {
    EXPECT_EQ(1u, waveInGetNumDevs());
    Recorder rec;
    ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
    EXPECT_EQ(MMSYSERR_NOERROR, waveInClose(rec.handle));
  }
}

// Reads every node's id, and every leaf's text, as a device picker lists ALSA's PCMs; the
// nodes seen.
size_t walk(snd_config_t *node) {
  size_t seen = 1;
  const char *id = nullptr;
  snd_config_get_id(node, &id);
  if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
    char *text = nullptr;
    if (snd_config_get_ascii(node, &text) == 0) std::free(text);
    return seen;
  }
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, node) seen += walk(snd_config_iterator_entry(i));
  return seen;
}

std::atomic<int> program_errors{0};

void program_handler(const char *, int, const char *, int, const char *, ...) {
  ++program_errors;
}

} // namespace

// First, so that it sees the process's first count too.
TEST_F(LayerNeighbour, ProgramKeepsItsAlsaErrorHandler) {
  snd_lib_error_set_handler(program_handler);
  count_and_open(300ms);
  program_errors = 0;
  snd_pcm_t *pcm = nullptr;
  EXPECT_LT(snd_pcm_open(&pcm, "sonvel_no_such_pcm", SND_PCM_STREAM_CAPTURE, 0), 0);
  EXPECT_GT(program_errors.load(), 0) << "ALSA no longer reports to the program's handler";
  snd_lib_error_set_handler(nullptr);
}

TEST_F(LayerNeighbour, ProgramWalksAlsaConfigurationMeanwhile) {
  Watchdog dog("walking ALSA's configuration beside the layer", 60s);
  std::atomic<bool> done{false};
  std::atomic<size_t> walks{0};
  std::thread program([&] {
    while (!done) {
      if (snd_config_update() < 0 || !snd_config) continue;
      snd_config_t *top = snd_config; // the tree ALSA just said is current
      for (int again = 0; again < 5; ++again)
        if (walk(top) > 1) ++walks;
    }
  });
  count_and_open(3s);
  done = true;
  program.join();
  EXPECT_GT(walks.load(), 0u);
}
