/* How the library lives in its process: what the process's end and a fork ask of the front
 * end.  Private to the library.
 *
 * lifecycle.cpp is the one place that handles both: as the process ends it takes the library
 * down, and in the child of a fork it asks each part to forget the parent's device, in
 * order: the front end (below), the driver (wavein_forget_after_fork), the queue
 * (queue_forget_after_fork).  The front end owns its locks; nothing else touches them.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#ifndef SONVEL_LIFECYCLE_H
#define SONVEL_LIFECYCLE_H

#include <chrono>

/* Shuts the calls: from then on every exported call does nothing and calls nothing of SDL,
 * whose own end may come next.  Then waits for a call in progress on another thread to end,
 * closes an open device and quits the driver.  On a thread that is itself inside an exported
 * call (an exit() from a signal handler in the middle of one), only shuts the calls.  When
 * another thread still holds the lock pair (or a callback runs) after `pair_bound`, answers
 * false with the calls shut: the device is left to the ending process.  Any thread but the
 * device's callback thread. */
bool frontend_take_down(std::chrono::milliseconds pair_bound);

/* Shuts the exported calls for good, without waiting for anything: calls already waiting
 * for the call lock do nothing either.  Any thread. */
void frontend_shut();

/* Gives a call in progress on another thread up to `bound` to end; returns at once on the
 * thread that is inside a call itself.  Any thread. */
void frontend_settle(std::chrono::milliseconds bound);

/* In the child of a fork, the only thread there: new, unheld locks (a thread of the parent
 * may have held them at the fork), held again as far as this very thread held them.
 * Called only on the child's one thread, right after the fork. */
void frontend_forget_after_fork();

#endif
