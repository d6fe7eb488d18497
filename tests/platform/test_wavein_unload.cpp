// Unloading the layer: no thread of it runs its code afterwards, even when a count and an
// open were given up on a frozen server that runs again after the unload.  The layer is
// loaded from a shared object of its own (built beside the tests).
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "open_conditions.h"
#include "pulse_server.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <thread>

using namespace std::chrono_literals;
using sonvel_test::FrozenServer;
using sonvel_test::PulseServer;
using sonvel_test::Watchdog;

// The records the layer keeps for the whole process become unreachable once it is unloaded:
// they are not leaks of this program.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return 1; }

namespace {

struct UnloadCase {
  const char *name;
  bool frozen; // the server is frozen while the layer counts and opens, and runs again after
};

class LayerUnload : public ::testing::TestWithParam<UnloadCase> {
protected:
  void SetUp() override {
    if (!PulseServer::installed())
      GTEST_SKIP() << "pulseaudio and pactl are not installed (see .ci/install-deps)";
    ASSERT_TRUE(server.start()) << server.error();
  }
  PulseServer server;
};

} // namespace

TEST_P(LayerUnload, NoThreadRunsTheLayerAfterwards) {
  const UnloadCase c = GetParam();
  Watchdog dog("loading and unloading the layer", 60s);
  std::unique_ptr<FrozenServer> frozen;
  if (c.frozen) {
    frozen = std::make_unique<FrozenServer>(server);
    ASSERT_TRUE(frozen->frozen()) << "the server's process was not found";
  }
  void *layer = dlopen(SONVEL_LAYER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, layer) << dlerror();
  auto count = reinterpret_cast<unsigned (*)()>(dlsym(layer, "sonvel_module_count"));
  auto record = reinterpret_cast<unsigned (*)(unsigned)>(dlsym(layer, "sonvel_module_record"));
  ASSERT_TRUE(count && record);
  EXPECT_EQ(c.frozen ? 0u : 1u, count());
  EXPECT_EQ(c.frozen ? unsigned(MMSYSERR_NODRIVER) : unsigned(MMSYSERR_NOERROR), record(200));
  ASSERT_EQ(0, dlclose(layer));
  if (c.frozen) {
    // The count and the open given up on return from the server's client library now.
    frozen->thaw();
  } else {
    EXPECT_EQ(nullptr, dlopen(SONVEL_LAYER_MODULE, RTLD_NOW | RTLD_NOLOAD))
        << "the layer stayed loaded although nothing was given up";
  }
  std::this_thread::sleep_for(2s); // a thread running unmapped code would have crashed by now
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerUnload,
                         ::testing::Values(UnloadCase{"after_recording", false},
                                           UnloadCase{"after_given_up_on_frozen_server", true}),
                         [](const auto &info) { return std::string(info.param.name); });
