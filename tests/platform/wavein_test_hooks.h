/* Switches of the Linux wave-input layer for tests only.
 *
 * They are compiled only into the layer's test variant, `sonvel_platform_testing`, which the
 * tests link; the library is built from `sonvel_platform`, which has none of them, so no
 * application can reach them and no user's path runs their code.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#ifndef SONVEL_WAVEIN_TEST_HOOKS_H
#define SONVEL_WAVEIN_TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes waveInReset hand a buffer back late, as the Windows platform's does with the buffer its
 * device thread has already taken. From now on, a waveInReset of a device that is recording
 * (started, not stopped) returns after handing back only the buffers behind the front one; the
 * front buffer, the one being filled, stays with the device: WHDR_INQUEUE stays set, so
 * waveInUnprepareHeader refuses it with WAVERR_STILLPLAYING and waveInAddBuffer with
 * MMSYSERR_INVALPARAM, and waveInClose does not count it as queued. It comes back through
 * WIM_DATA, with the bytes it held, from the device's callback thread `delay_ms` after the reset
 * (the thread is woken then), or at once when waveInClose comes first, before its WIM_CLOSE. A
 * reset of a device that is stopped, or that still keeps a buffer from an earlier reset, hands
 * everything back at once as usual. 0, the default, switches it off; devices open at the time
 * follow the new setting from their next reset. Any thread. */
void sonvel_wavein_late_reset(unsigned delay_ms);

/* How many opens of the default device (waveInGetNumDevs's and waveInOpen's) are still
 * inside ALSA on their helper threads, including those the caller gave up waiting for.
 * Once it is 0 again, every PCM they opened has been closed or handed to its device.
 * Any thread. */
unsigned sonvel_wavein_openings_pending(void);

/* Hides the sound server's client library (nonzero) as on a machine that lacks it: counts
 * and opens from now on find no way to the server's protocol.  0 shows it again.  Any
 * thread. */
void sonvel_wavein_hide_pulse_library(int hidden);

#ifdef __cplusplus
}
#endif

#endif
