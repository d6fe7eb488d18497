// Choosing the input with SONVEL_INPUT: the ALSA capture PCM it names is recorded, never
// the default one in its place; a name ALSA does not know fails the open with an error text
// that names it.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"
#include "audio_spec.h"
#include "chosen_backend.h"
#include "fed_ramp_server.h"
#include "pulse_server.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using sonvel_test::Feeder;
using sonvel_test::mono16_spec;
using sonvel_test::PulseServer;
using sonvel_test::Watchdog;

namespace {

std::atomic<long> bytes_recorded{0}, loud_samples{0};

// Runs on the device's callback thread.
void SDLCALL note_samples(void *, Uint8 *stream, int len) {
  const auto *samples = reinterpret_cast<const Sint16 *>(stream);
  long loud = 0;
  for (int i = 0; i < len / 2; ++i)
    loud += samples[i] != 0;
  loud_samples += loud;
  bytes_recorded += len;
}

enum class Heard { server, silence, refused };

struct InputCase {
  const char *name;
  const char *input; // SONVEL_INPUT, or null for unset
  Heard heard;
  const char *error; // SDL_GetError() after a refused open
};

constexpr InputCase input_cases[] = {
    {"unset", nullptr, Heard::server, nullptr},
    {"empty", "", Heard::server, nullptr},
    {"the_server_by_name", "pulse", Heard::server, nullptr},
    // Silence: what the server sends must not come through it.
    {"another_input", "zeros", Heard::silence, nullptr},
    {"unknown_name", "no_such_input", Heard::refused, "No input named \"no_such_input\""},
    {"missing_card", "hw:CARD=NoSuchCard", Heard::refused, "No input named \"hw:CARD=NoSuchCard\""},
};

// What an open of the chosen input gave.
struct Opened {
  int result;
  std::string error;   // SDL_GetError() right after it
  std::string printed; // its standard error
};

// The input chosen with SONVEL_INPUT (null: unset) for one test.  open() initialises and
// opens a 16-bit mono device that records into note_samples; the destructor quits (closing
// the device) and unsets the choice.
class ChosenInput {
public:
  explicit ChosenInput(const char *input) {
    if (input) setenv("SONVEL_INPUT", input, 1);
  }
  ~ChosenInput() {
    SDL_QuitSonvel();
    unsetenv("SONVEL_INPUT");
  }
  ChosenInput(const ChosenInput &) = delete;
  ChosenInput &operator=(const ChosenInput &) = delete;

private:
  sonvel_test::ChosenBackend alsa_{"alsa"}; // the names here are ALSA's PCMs
public:

  Opened open() {
    if (SDL_InitSonvel() != 0) {
      ADD_FAILURE() << "SDL_InitSonvel: " << SDL_GetError();
      return {-1, SDL_GetError(), ""};
    }
    SDL_AudioSpec desired = mono16_spec(1024, note_samples);
    SDL_ClearError();
    testing::internal::CaptureStderr();
    const int result = SDL_OpenSonvel(&desired, nullptr);
    const std::string error = SDL_GetError();
    return {result, error, testing::internal::GetCapturedStderr()};
  }
};

class SonvelInput : public sonvel_test::FedRampServer<InputCase> {
protected:
  void configure(PulseServer &s) override {
    // An input beside the server's that records zeros (as fast as it is read).
    s.add_alsa_lines("pcm.zeros { type file slave.pcm null file \"/dev/null\" infile "
                     "\"/dev/zero\" format raw }\n");
  }
};

} // namespace

TEST_P(SonvelInput, RecordsTheChosenInputOrNamesTheMissingOne) {
  const InputCase c = GetParam();
  Watchdog dog("opening a chosen input", 60s);
  ChosenInput chosen(c.input);
  bytes_recorded = loud_samples = 0;
  const Opened opened = chosen.open();

  if (c.heard == Heard::refused) {
    EXPECT_EQ(-1, opened.result);
    EXPECT_EQ(c.error, opened.error);
    EXPECT_NE(std::string::npos, opened.printed.find("No audio devices, open failed.\n"))
        << opened.printed;
    EXPECT_EQ(SDL_AUDIO_STOPPED, SDL_GetSonvelStatus());
    return;
  }
  ASSERT_EQ(0, opened.result) << opened.error;
  ASSERT_EQ(0, SDL_PauseSonvel(0)) << SDL_GetError();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (bytes_recorded < 2 * 44100 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  SDL_CloseSonvel();
  EXPECT_GE(bytes_recorded.load(), 2 * 44100) << "less than a second recorded";
  const long samples = bytes_recorded / 2;
  if (c.heard == Heard::server)
    EXPECT_GT(loud_samples.load(), samples / 2) << "the server's ramp did not come through";
  else
    EXPECT_EQ(0, loud_samples.load()) << "sound came from another input than the chosen one";
}

INSTANTIATE_TEST_SUITE_P(Inputs, SonvelInput, ::testing::ValuesIn(input_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The server that the chosen input reaches is gone: that is no unknown name, and the error
// text must not say it is.
TEST(SonvelInputServerGone, AnInputWhoseServerIsDownIsNotCalledUnknown) {
  Watchdog dog("opening a chosen input with no server", 60s);
  PulseServer server;
  if (!PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
  ASSERT_TRUE(server.start()) << server.error();
  server.stop();
  ChosenInput chosen("pulse");
  const Opened opened = chosen.open();
  EXPECT_EQ(-1, opened.result);
  EXPECT_EQ(std::string::npos, opened.error.find("No input named")) << opened.error;
}

// A chosen input that died with its server is opened again by its name once the server is
// back, never the default in its place: here the default is a sound card that does not
// exist, so only the chosen input can bring the ramp back.
TEST(SonvelInputServerGone, TheChosenInputIsOpenedAgainWhenItsServerIsBack) {
  Watchdog dog("a chosen input across a server restart", 90s);
  if (!PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
  PulseServer server;
  server.add_alsa_lines("pcm.!default { type hw card NoSuchCard }\n");
  ASSERT_TRUE(server.start()) << server.error();
  auto feeder = std::make_unique<Feeder>(server, Feeder::ramp(server.options()));
  feeder->start();
  ChosenInput chosen("pulse");
  const Opened opened = chosen.open();
  ASSERT_EQ(0, opened.result) << opened.error;
  ASSERT_EQ(0, SDL_PauseSonvel(0)) << SDL_GetError();
  const auto loud_within = [](std::chrono::seconds bound) {
    const long before = loud_samples;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (loud_samples < before + 44100 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    return loud_samples >= before + 44100;
  };
  EXPECT_TRUE(loud_within(10s)) << "the chosen input brought no sound";

  server.kill_hard();
  feeder.reset();
  std::this_thread::sleep_for(500ms); // the device meets the dead server
  ASSERT_TRUE(server.restart()) << server.error();
  feeder = std::make_unique<Feeder>(server, Feeder::ramp(server.options()));
  feeder->start();
  EXPECT_TRUE(loud_within(10s)) << "no sound once the server was back: the chosen input was "
                                   "not opened again";
}

// A way SONVEL_BACKEND does not know fails the open with a text that names the ones it has.
TEST(SonvelBackend, AnUnknownWayIsRefusedWithTheWaysNamed) {
  sonvel_test::ChosenBackend chosen("jack");
  ASSERT_EQ(0, SDL_InitSonvel()) << SDL_GetError();
  SDL_AudioSpec desired = mono16_spec(1024, note_samples);
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, SDL_OpenSonvel(&desired, nullptr));
  const std::string error = SDL_GetError();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ("SONVEL_BACKEND is \"jack\": it is pipewire, pulse or alsa", error);
  EXPECT_NE(std::string::npos, printed.find("No audio devices, open failed.\n")) << printed;
  SDL_QuitSonvel();
}
