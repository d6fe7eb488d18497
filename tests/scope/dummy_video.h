// SDL video on its display-less dummy driver, for the whole test program: the scope's drawing
// ends each stretch of trace with SDL_UpdateRect, which some SDL builds accept only once a
// video device exists (others ignore it on a surface that is not the display).  The program
// has one at that point, so its tests have one too.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef VIZMORA_TEST_DUMMY_VIDEO_H
#define VIZMORA_TEST_DUMMY_VIDEO_H

#include <cstdlib>

#include <gtest/gtest.h>

#include "SDL.h"

namespace vizmora_test {

class DummyVideo : public ::testing::Environment {
public:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << "dummy video: " << SDL_GetError();
  }
  void TearDown() override { SDL_Quit(); }
};

// Registered before main runs; gtest owns the object.
inline ::testing::Environment *const dummy_video =
    ::testing::AddGlobalTestEnvironment(new DummyVideo);

} // namespace vizmora_test

#endif
