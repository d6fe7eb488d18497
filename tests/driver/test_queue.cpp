// The buffer return queue: order from a pushing thread to the queue thread, the limit of
// entries it was started with, the stop entry, the counters across wrap and restart, the
// closing gate with its count of buffers back for good, and start's failures.  The queue thread's
// hand-backs land in the recording double, which logs the header pointers it is given; the entries
// carry sequence numbers in place of headers, on a device handle the double does not know, so it
// never dereferences them.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL.h"
#include "queue.h"
#include "wavein_double.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wd = wavein_double;

// A watchdog bound for waits that should end at once.
constexpr auto bound = 10s;

HWAVEIN fake_device() { return reinterpret_cast<HWAVEIN>(std::uintptr_t{0x5e0}); }
WAVEHDR *entry(std::uintptr_t sequence) { return reinterpret_cast<WAVEHDR *>(sequence); }

// The sequence numbers the queue thread handed to waveInAddBuffer, in order.
std::vector<std::uintptr_t> handed_back() {
  std::vector<std::uintptr_t> sequence;
  for (const wd::Call &call : wd::calls({wd::Fn::AddBuffer})) {
    EXPECT_EQ(call.device, fake_device());
    EXPECT_EQ(call.size, sizeof(WAVEHDR));
    sequence.push_back(reinterpret_cast<std::uintptr_t>(call.pointer));
  }
  return sequence;
}

std::vector<std::uintptr_t> one_to(std::uintptr_t last) {
  std::vector<std::uintptr_t> sequence;
  for (std::uintptr_t i = 1; i <= last; ++i)
    sequence.push_back(i);
  return sequence;
}

class Queue : public ::testing::Test {
protected:
  void SetUp() override { wd::reset(); }
  void TearDown() override {
    wd::hold_adds(false);
    queue_stop();
    EXPECT_EQ(put_count, take_count);
    EXPECT_EQ(wd::live_sdl_objects(), 0u);
  }
};

struct OrderCase {
  const char *name;
  std::uint32_t first_count; // both counters before the start
  std::uintptr_t entries;
  std::uint32_t capacity;
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class QueueOrder : public Queue, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(QueueOrder, EntriesPushedOnOneThreadAreHandedBackInOrderBeforeTheStop) {
  const OrderCase &c = GetParam();
  put_count = take_count = c.first_count;
  ASSERT_EQ(queue_start(c.capacity), 0);
  std::thread pusher([&] {
    for (std::uintptr_t i = 1; i <= c.entries; ++i)
      queue_push(fake_device(), entry(i));
  });
  pusher.join();
  queue_stop();

  EXPECT_EQ(handed_back(), one_to(c.entries));
  // Every entry and the stop entry went through; the counters wrapped unbroken.
  const auto expected = static_cast<std::uint32_t>(c.first_count + c.entries + 1);
  EXPECT_EQ(put_count, expected);
  EXPECT_EQ(take_count, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueOrder,
    ::testing::Values(OrderCase{"Many", 0, 20000, 2}, OrderCase{"WrapOnOddSlot", 0xfffffffdu, 9, 2},
                      OrderCase{"WrapOnEvenSlot", 0xfffffffeu, 9, 2},
                      OrderCase{"ManyAcrossWrap", 0xffffff00u, 5000, 2},
                      OrderCase{"ManyAcrossWrapFive", 0xffffff00u, 5000, 5},
                      OrderCase{"ManyAcrossWrapFull", 0xffffff00u, 5000, queue_slots}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return info.param.name; });

struct CapacityCase {
  const char *name;
  std::uint32_t capacity;
  std::uint32_t first_count; // both counters before the first start
};

void PrintTo(const CapacityCase &c, std::ostream *os) { *os << c.name; }

class QueueCapacity : public Queue, public ::testing::WithParamInterface<CapacityCase> {};

// The ring holds as many entries as the start asked for, in order, also when they straddle
// the counters' wrap (a ring whose size does not divide 2^32 would put two of them in one
// slot there); one more push waits for a pop.
TEST_P(QueueCapacity, HoldsItsEntriesInOrderAndOneMoreWaitsAndARestartBehavesTheSame) {
  const CapacityCase &c = GetParam();
  put_count = take_count = c.first_count;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    wd::reset();
    ASSERT_EQ(queue_start(c.capacity), 0);
    wd::hold_adds(true);
    queue_push(fake_device(), entry(1));
    // The thread has taken entry 1 and is held in its hand-back: every slot is free.
    ASSERT_TRUE(wd::wait_adds_waiting(1, bound));
    for (std::uintptr_t i = 2; i <= c.capacity + 1; ++i)
      queue_push(fake_device(), entry(i));

    std::atomic<bool> pushed{false};
    std::thread one_more([&] {
      queue_push(fake_device(), entry(c.capacity + 2));
      pushed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(pushed) << "a push into a full ring returned without a pop";

    wd::hold_adds(false);
    one_more.join();
    EXPECT_TRUE(pushed);
    queue_stop();
    EXPECT_EQ(handed_back(), one_to(c.capacity + 2));
    EXPECT_EQ(put_count, take_count);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueCapacity,
    ::testing::Values(CapacityCase{"Two", 2, 0}, CapacityCase{"FiveAcrossWrap", 5, 0xfffffffdu},
                      CapacityCase{"EightAcrossWrap", 8, 0xfffffffau},
                      CapacityCase{"FullRingAcrossWrap", queue_slots, 0xffffffe0u}),
    [](const ::testing::TestParamInfo<CapacityCase> &info) { return info.param.name; });

TEST_F(Queue, TheStopEntryEndsAnIdleThread) {
  ASSERT_EQ(queue_start(), 0);
  queue_stop();
  EXPECT_TRUE(handed_back().empty());
  EXPECT_EQ(wd::live_sdl_objects(), 0u);
  // Stopping a stopped queue does nothing.
  queue_stop();
}

TEST_F(Queue, AClosedGateWaitsForTheHandBackInProgressAndLetsNoneFollow) {
  ASSERT_EQ(queue_start(), 0);
  wd::hold_adds(true);
  queue_push(fake_device(), entry(1));
  ASSERT_TRUE(wd::wait_adds_waiting(1, bound));

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    queue_close_gate();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed) << "the gate closed while a hand-back was in progress";
  wd::hold_adds(false);
  closer.join();

  // Entries are still taken (so pushes do not block), but none goes back to the device.
  for (std::uintptr_t i = 2; i <= 6; ++i)
    queue_push(fake_device(), entry(i));
  queue_stop();
  EXPECT_EQ(handed_back(), one_to(1));

  // A new start opens the gate again.
  wd::reset();
  ASSERT_EQ(queue_start(), 0);
  queue_push(fake_device(), entry(1));
  queue_stop();
  EXPECT_EQ(handed_back(), one_to(1));
}

// Close waits on this count: entries taken behind the closed gate, and hand-backs the
// device refused (the double refuses every one here: its device is not open).
TEST_F(Queue, CountsTheBuffersBackForGoodUntilTheNextStart) {
  ASSERT_EQ(queue_start(4), 0);
  queue_push(fake_device(), entry(1)); // refused by the device
  queue_close_gate();
  EXPECT_FALSE(queue_wait_returned(2, 50ms));
  queue_push(fake_device(), entry(2)); // behind the gate
  EXPECT_TRUE(queue_wait_returned(2, bound));
  EXPECT_FALSE(queue_wait_returned(3, 50ms));
  queue_stop();

  ASSERT_EQ(queue_start(4), 0);
  EXPECT_FALSE(queue_wait_returned(1, 50ms)) << "the count survived the start";
  queue_close_gate();
  queue_push(fake_device(), entry(1));
  EXPECT_TRUE(queue_wait_returned(1, bound));
}

// Started to wake at three entries: fewer wait unseen, the third brings all three back in
// order, and a closed gate or the stop entry takes what waits at once.
TEST_F(Queue, WokenAtABatchItGivesBackAllThatWait) {
  ASSERT_EQ(queue_start(8, 3), 0);
  // (The double refuses every hand-back, its device not being open: each counts as returned.)
  queue_push(fake_device(), entry(1));
  queue_push(fake_device(), entry(2));
  EXPECT_FALSE(queue_wait_returned(1, 100ms)) << "woken before three waited";
  queue_push(fake_device(), entry(3));
  ASSERT_TRUE(queue_wait_returned(3, bound));
  EXPECT_EQ(handed_back(), one_to(3));
  queue_push(fake_device(), entry(4));
  queue_close_gate();
  EXPECT_TRUE(queue_wait_returned(4, bound)) << "the closed gate left an entry waiting";
  queue_stop();
  EXPECT_EQ(handed_back(), one_to(3));

  // And the stop entry, with the gate open.
  wd::reset();
  ASSERT_EQ(queue_start(8, 3), 0);
  queue_push(fake_device(), entry(1));
  queue_stop();
  EXPECT_EQ(handed_back(), one_to(1));
}

struct StartFault {
  const char *name;
  wd::SdlFault fault;
  const char *error;
};

void PrintTo(const StartFault &c, std::ostream *os) { *os << c.name; }

class QueueStartFault : public Queue, public ::testing::WithParamInterface<StartFault> {};

TEST_P(QueueStartFault, FailsWithItsTextLeavesNothingAndTheNextStartWorks) {
  const StartFault &c = GetParam();
  wd::fail_sdl(c.fault);
  SDL_SetError("before");
  EXPECT_EQ(queue_start(), -1);
  EXPECT_STREQ(SDL_GetError(), c.error);
  EXPECT_EQ(wd::live_sdl_objects(), 0u);
  queue_stop(); // nothing to stop

  wd::fail_sdl(wd::SdlFault::None);
  ASSERT_EQ(queue_start(), 0);
  queue_push(fake_device(), entry(1));
  queue_stop();
  EXPECT_EQ(handed_back(), one_to(1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueStartFault,
    ::testing::Values(StartFault{"Mutex", wd::SdlFault::Mutex, "Couldn't create queue lock!\n"},
                      StartFault{"FilledSemaphore", wd::SdlFault::FilledSemaphore,
                                 "Couldn't create queue semaphores!\n"},
                      StartFault{"FreeSemaphore", wd::SdlFault::FreeSemaphore,
                                 "Couldn't create queue semaphores!\n"},
                      StartFault{"Thread", wd::SdlFault::Thread,
                                 "Couldn't create queue thread!\n"}),
    [](const ::testing::TestParamInfo<StartFault> &info) { return info.param.name; });

} // namespace
