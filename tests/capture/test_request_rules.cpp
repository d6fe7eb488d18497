// The request rules: which SDL_AudioSpec requests are accepted, with which error text a bad
// one is refused, and the size and length of one buffer.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Value-initialising the spec leaves the fields not set here (size, silence, padding, callback,
// userdata) zero or null, so a result can depend only on the four arguments. The parameter types
// match the spec's own, apart from freq, which is a signed int so that cases can pass -1 or -8000.
SDL_AudioSpec request(int freq, Uint16 format, Uint8 channels, Uint16 samples) {
  SDL_AudioSpec spec{};
  spec.freq = freq;
  spec.format = format;
  spec.channels = channels;
  spec.samples = samples;
  return spec;
}

// Planted as the SDL error before a call, so a test can tell a message set by that call from one
// left by an earlier test.
constexpr const char untouched[] = "untouched";

// One refused request. The field what becomes the test's name suffix, so it must be unique and
// hold only letters, digits and underscores; error is compared whole, including its trailing
// newline.
struct Refusal {
  const char *what;
  SDL_AudioSpec spec;
  const char *error;
};

class RequestRefused : public ::testing::TestWithParam<Refusal> {};

// Comparing through std::string checks the characters, not the two pointers.
TEST_P(RequestRefused, SetsTheTextOfTheFirstFailingCheck) {
  SDL_SetError("%s", untouched);
  const Refusal &c = GetParam();
  EXPECT_EQ(AudioSpecValid(&c.spec), 0);
  EXPECT_EQ(std::string(SDL_GetError()), c.error);
}

// Cases with two faults pin the order of the checks: rate, channels, format, samples. For example,
// 16000 Hz with 3 channels reports the rate, while format 0x1234 with 3 channels reports the
// channels. Changing that order in AudioSpecValid changes which text callers see.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestRefused,
    ::testing::Values(
        Refusal{"rate_not_listed", request(16000, AUDIO_S16LSB, 1, 256), "Invalid frequency: 16000\n"},
        Refusal{"rate_12000", request(12000, AUDIO_S16LSB, 1, 256), "Invalid frequency: 12000\n"},
        Refusal{"rate_24000", request(24000, AUDIO_S16LSB, 1, 256), "Invalid frequency: 24000\n"},
        Refusal{"end_mark_is_not_a_rate", request(-1, AUDIO_S16LSB, 1, 256), "Invalid frequency: -1\n"},
        Refusal{"rate_zero", request(0, AUDIO_S16LSB, 1, 256), "Invalid frequency: 0\n"},
        Refusal{"no_channels", request(44100, AUDIO_S16LSB, 0, 256), "Invalid # of channels: 0\n"},
        Refusal{"three_channels", request(44100, AUDIO_S16LSB, 3, 256), "Invalid # of channels: 3\n"},
        Refusal{"channels_read_unsigned", request(44100, AUDIO_S16LSB, 255, 256), "Invalid # of channels: 255\n"},
        Refusal{"bad_rate_wins_over_bad_channels", request(16000, AUDIO_S16LSB, 3, 256), "Invalid frequency: 16000\n"},
        Refusal{"unknown_format", request(44100, 0x8020, 1, 256), "Unknown audio format 0x00008020\n"},
        Refusal{"format_zero", request(44100, 0, 1, 256), "Unknown audio format 0x00000000\n"},
        Refusal{"format_shown_zero_extended", request(44100, 0xffff, 1, 256), "Unknown audio format 0x0000ffff\n"},
        Refusal{"bad_channels_win_over_bad_format", request(44100, 0x1234, 3, 256), "Invalid # of channels: 3\n"},
        Refusal{"no_samples", request(44100, AUDIO_S16LSB, 1, 0), "Invalid # of samples: 0\n"},
        Refusal{"bad_format_wins_over_no_samples", request(44100, 0x1234, 1, 0), "Unknown audio format 0x00001234\n"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.what); });

// A separate test because Refusal holds its spec by value and cannot express a null pointer. The
// caller gets 0 but no new error text.
TEST(RequestRules, NullRequestIsRefusedWithoutTouchingTheError) {
  SDL_SetError("%s", untouched);
  EXPECT_EQ(AudioSpecValid(nullptr), 0);
  EXPECT_STREQ(SDL_GetError(), untouched);
}

// Runs 11 rates x 6 formats x 2 channel counts x 3 buffer lengths, 396 requests. The error is
// checked once after the loops, which is enough to catch a success that sets it.
TEST(RequestRules, AcceptsEveryListedRateFormatAndChannelCount) {
  const int rates[] = {6000, 8000, 11025, 22050, 32000, 44100, 48000, 64000, 88200, 96000, 192000};
  const Uint16 formats[] = {AUDIO_U8,     AUDIO_S8,     AUDIO_U16LSB,
                            AUDIO_S16LSB, AUDIO_U16MSB, AUDIO_S16MSB};
  SDL_SetError("%s", untouched);
  for (int rate : rates)
    for (Uint16 format : formats)
      for (Uint8 channels : {1, 2})
        for (Uint16 samples : {1, 256, 65535}) {
          SDL_AudioSpec spec = request(rate, format, channels, samples);
          EXPECT_EQ(AudioSpecValid(&spec), 1)
              << rate << " Hz, format " << format << ", " << int(channels) << " ch, " << samples;
        }
  EXPECT_STREQ(SDL_GetError(), untouched);
}

TEST(RequestRules, ReadsOnlyTheRequestFields) {
  // size, silence, padding, callback and userdata play no part and are left as they were.
  SDL_AudioSpec spec = request(44100, AUDIO_S16LSB, 1, 256);
  // These values disagree with the computed ones, so a function that read size instead of working
  // it out would return 12345, not 512.
  spec.size = 12345;
  spec.silence = 7;
  spec.padding = 9;
  SDL_AudioSpec before = spec;
  EXPECT_EQ(AudioSpecValid(&spec), 1);
  EXPECT_EQ(AudioSpecSize(&spec), 512);
  EXPECT_EQ(AudioSpecTicks(&spec), 5);
  EXPECT_EQ(0, memcmp(&before, &spec, sizeof spec));
}

// Expected results for one spec: size in bytes, ticks in whole milliseconds.
struct Measure {
  SDL_AudioSpec spec;
  int size, ticks;
};

class BufferMeasures : public ::testing::TestWithParam<Measure> {};

// Measures without calling AudioSpecValid first, so the table can include requests that it would
// refuse.
TEST_P(BufferMeasures, SizeAndTicks) {
  const Measure &m = GetParam();
  EXPECT_EQ(AudioSpecSize(&m.spec), m.size);
  EXPECT_EQ(AudioSpecTicks(&m.spec), m.ticks);
}

// Size is samples x channels x bytes per sample: 1024 x 2 x 2 = 4096. Ticks are samples x 1000 /
// freq, cut toward zero: 1024000 / 44100 gives 23. Channels do not affect ticks, as the two
// 480-sample cases show. The -8000 case needs signed division: 800000 / -8000 = -100.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferMeasures,
    ::testing::Values(Measure{request(44100, AUDIO_S16LSB, 1, 256), 512, 5},
                      Measure{request(44100, AUDIO_S16LSB, 2, 1024), 4096, 23},
                      Measure{request(8000, AUDIO_U8, 1, 512), 512, 64},
                      Measure{request(11025, AUDIO_S8, 2, 1024), 2048, 92},
                      Measure{request(48000, AUDIO_U16LSB, 2, 480), 1920, 10},
                      Measure{request(48000, AUDIO_U16MSB, 1, 480), 960, 10},
                      Measure{request(48000, AUDIO_S16MSB, 2, 65535), 262140, 1365},
                      // An unknown format has no size; the length needs only the rate.
                      Measure{request(44100, 0x8020, 1, 256), 0, 5},
                      // A rate of 0 gives no length rather than a fault.
                      Measure{request(0, AUDIO_S16LSB, 1, 256), 512, 0},
                      Measure{request(-8000, AUDIO_U8, 1, 800), 800, -100}));

// Measure also holds its spec by value, so null needs its own test.
TEST(BufferMeasures, NullRequestMeasuresZero) {
  EXPECT_EQ(AudioSpecSize(nullptr), 0);
  EXPECT_EQ(AudioSpecTicks(nullptr), 0);
}

} // namespace
