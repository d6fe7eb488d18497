// The layer's own ring: frames come out in order across the wrap, and a full ring makes room
// by dropping the oldest frames, as an overrun would, as does a ring told to keep only its
// newest.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "ring.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

using sonvel_platform::Ring;

namespace {

struct Step {
  size_t add;       // frames written after the newest (numbered on from the last written)
  size_t take;      // then frames taken
  uint16_t first;   // the number of the first frame taken
  size_t taken;     // how many came
  size_t keep = SIZE_MAX; // before the take, the oldest go until this many are left
};

struct RingCase {
  const char *name;
  size_t capacity;
  std::vector<Step> steps;
};

// Writes `frames` numbered frames, in the runs the ring offers.
void add(Ring &ring, size_t frames, uint16_t &next) {
  while (frames > 0) {
    size_t run;
    auto *to = reinterpret_cast<uint16_t *>(ring.room(frames, &run));
    for (size_t i = 0; i < run; ++i)
      to[i] = next++;
    ring.added(run);
    frames -= run;
  }
}

class RingOrder : public ::testing::TestWithParam<RingCase> {};

} // namespace

TEST_P(RingOrder, FramesComeOutInOrder) {
  const RingCase c = GetParam();
  Ring ring;
  ring.reset(c.capacity, sizeof(uint16_t));
  uint16_t next = 0;
  for (size_t s = 0; s < c.steps.size(); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    const Step &step = c.steps[s];
    add(ring, step.add, next);
    ring.keep_newest(step.keep);
    std::vector<uint16_t> out(step.take);
    ASSERT_EQ(step.taken, ring.take(reinterpret_cast<uint8_t *>(out.data()), step.take));
    for (size_t i = 0; i < step.taken; ++i)
      ASSERT_EQ(uint16_t(step.first + i), out[i]) << "frame " << i;
    EXPECT_LE(ring.count, c.capacity);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingOrder,
    ::testing::Values(
        RingCase{"in_and_out", 8, {{5, 5, 0, 5}, {3, 3, 5, 3}}},
        RingCase{"across_the_wrap", 8, {{6, 4, 0, 4}, {5, 7, 4, 7}}},
        RingCase{"less_there_than_asked", 8, {{3, 8, 0, 3}, {0, 8, 0, 0}}},
        RingCase{"full_drops_the_oldest", 8, {{6, 0, 0, 0}, {5, 8, 3, 8}}},
        RingCase{"more_than_it_holds", 4, {{10, 4, 6, 4}}},
        RingCase{"keeps_the_newest_across_the_wrap", 8, {{6, 4, 0, 4}, {5, 8, 8, 3, 3}}},
        RingCase{"keeps_all_when_fewer", 8, {{3, 8, 0, 3, 5}}}),
    [](const auto &info) { return std::string(info.param.name); });
