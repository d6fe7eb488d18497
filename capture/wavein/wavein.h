// The wave-input driver's record, for the driver table.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_WAVEIN_H
#define SONVEL_WAVEIN_H

#include "sonvel_driver.h"

extern "C" const InputDriver wavein_driver;

// In the child of a fork: forgets the parent's device without a single wave-input call or a
// look at the record's lock (the device and its callback thread are the parent's), frees the
// child's copies of the buffers and of the record, and leaves the driver closed.  The queue
// is forgotten by its own step.  Called only on the child's one thread, right after the fork.
void wavein_forget_after_fork();

#endif
