// Opening and setting up ALSA's default capture PCM, from a configuration of the layer's own.
//
// The layer never touches ALSA's global configuration nor its error handler: the program may
// use both itself (a mixer walking `snd_config`, an error handler of its own).  Its private
// tree is reloaded when its files changed (snd_config_update_r looks at ALSA_CONFIG_PATH and
// the files' times), and built afresh once per outage of the server.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "layer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

// ALSA's header declares this one outside its extern "C" block; it is a C function.
extern "C" snd_local_error_handler_t alsa_error_set_local(snd_local_error_handler_t func)
    __asm__("snd_lib_error_set_local");

namespace sonvel_platform {

namespace {

void quiet_alsa_errors(const char *, int, const char *, int, const char *, va_list) {}

// A loaded configuration tree; shared by the opens that use it.
struct Config {
  snd_config_t *top = nullptr;
  snd_config_update_t *update = nullptr;
  Config() = default;
  Config(const Config &) = delete;
  Config &operator=(const Config &) = delete;
  ~Config() {
    if (top) snd_config_delete(top);
    if (update) snd_config_update_free(update);
  }
};

std::mutex config_lock; // guards `config`
// Never destroyed: a thread left behind inside an open may still use it at exit.
std::shared_ptr<Config> &config = *new std::shared_ptr<Config>;

// Whether the process could open one more file now.
bool descriptor_free() {
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return errno != EMFILE && errno != ENFILE;
  close(fd);
  return true;
}

// The tree to open from: the current one, reloaded if its files changed and nobody else uses
// it, or a new one when `fresh`.  Null with *rc set on failure.
std::shared_ptr<Config> current_config(bool fresh, int *rc) {
  std::lock_guard<std::mutex> hold(config_lock);
  if (!config || fresh) config = std::make_shared<Config>();
  if (config.use_count() == 1 || !config->top) {
    *rc = snd_config_update_r(&config->top, &config->update, nullptr);
    // A file it could not open is skipped, not reported, and the tree stays without it
    // until the files change: read without a free descriptor, it is dropped.
    if (*rc > 0 && !descriptor_free()) *rc = -EMFILE;
    if (*rc < 0) {
      config.reset();
      return nullptr;
    }
  }
  return config;
}

// Sets up the PCM for the format; a negative ALSA code on failure.
int configure(snd_pcm_t *pcm, const WAVEFORMATEX &f, PcmSetup *setup) {
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  int rc = snd_pcm_hw_params_any(pcm, hw);
  if (rc < 0) return rc;
  if ((rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (rc = snd_pcm_hw_params_set_format(
           pcm, hw, f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE)) < 0 ||
      (rc = snd_pcm_hw_params_set_channels(pcm, hw, f.nChannels)) < 0 ||
      (rc = snd_pcm_hw_params_set_rate(pcm, hw, f.nSamplesPerSec, 0)) < 0)
    return -EINVAL; // the device cannot record this format
  snd_pcm_uframes_t period = snd_pcm_uframes_t(period_frames(f.nSamplesPerSec));
  snd_pcm_uframes_t buffer = snd_pcm_uframes_t(ring_frames(f.nSamplesPerSec));
  int dir = 0;
  if ((rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0 ||
      (rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
      (rc = snd_pcm_hw_params(pcm, hw)) < 0)
    return rc;
  snd_pcm_hw_params_get_buffer_size(hw, &setup->ring_frames);
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  setup->period_frames = period;

  snd_pcm_sw_params_t *sw;
  snd_pcm_sw_params_alloca(&sw);
  if ((rc = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
      (rc = snd_pcm_sw_params_set_avail_min(pcm, sw, period)) < 0 ||
      (rc = snd_pcm_sw_params_set_start_threshold(pcm, sw, setup->ring_frames + 1)) < 0 ||
      (rc = snd_pcm_sw_params(pcm, sw)) < 0)
    return rc;
  setup->poll_count = std::max(0, snd_pcm_poll_descriptors_count(pcm));
  return 0;
}

} // namespace

// The lock is taken before a fork, so that the child never inherits it held by a thread it
// does not have.
void config_before_fork() { config_lock.lock(); }
void config_after_fork() { config_lock.unlock(); }

void quiet_alsa_on_this_thread() { alsa_error_set_local(quiet_alsa_errors); }

int open_input(const std::string &name, snd_pcm_t **out, const WAVEFORMATEX *format,
               PcmSetup *setup, bool fresh) {
  *out = nullptr;
  int rc = 0;
  const std::shared_ptr<Config> tree = current_config(fresh, &rc);
  if (!tree) return name_the_cause(rc);
  snd_pcm_t *pcm = nullptr;
  rc = snd_pcm_open_lconf(&pcm, name.empty() ? "default" : name.c_str(), SND_PCM_STREAM_CAPTURE,
                          SND_PCM_NONBLOCK, tree->top);
  if (rc < 0) return name_the_cause(rc);
  if (format && (rc = configure(pcm, *format, setup)) < 0) {
    snd_pcm_close(pcm);
    return rc;
  }
  *out = pcm;
  return 0;
}

} // namespace sonvel_platform
