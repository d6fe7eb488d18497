/* A model of how the capture driver's buffers circulate and how close takes them down: the
 * device with its callback thread, the completion callback, the buffer return queue (as
 * many slots as headers) with its queue thread, and close (gate, reset, wait for every
 * buffer to come back, release, device close, context release, stop entry).
 *
 * Two kinds of device, picked by init:
 *   - one whose callback thread serves waveInReset: every buffer, the one it was filling
 *     included, is handed back before the reset returns (our wave-input layer);
 *   - one whose waveInReset hands back the queued buffers on the caller's thread inside the
 *     call and leaves the buffer its thread was filling to that thread, which hands it back
 *     later; waveInClose waits for that thread.  Its waveInStop, if the application halts
 *     before closing, hands the buffer being filled back on the caller's thread too.
 *
 * Checked properties:
 *   - no deadlock: every process reaches its end (spin's invalid end states), so no push
 *     made inside a wave-input call on the closing thread waits for ever;
 *   - no buffer is given back to the device once close has begun, that is once it has
 *     closed the gate (a waveInAddBuffer already under way when close is called ends
 *     first: close waits for the gate's lock);
 *   - no header or sample area is touched after it is released, while the application's
 *     callback reads it or afterwards, and the context copy is not read after it is released;
 *   - the device holds no buffer when it is closed, and none when a buffer is unprepared.
 * Every buffer is assumed to come back in the end: the bound on close's wait, and what
 * close leaves allocated when it is reached, are outside the model.
 *
 * Build with -DNO_GATE to model a close without the gate, or with -DNO_WAIT to model a
 * close that releases the buffers as soon as the reset returns: spin must find a fault in
 * each (the check script requires it, so the model is known to be able to fail).  Without
 * the gate, a buffer is given back after close began; without the wait, the late buffer is
 * freed while the device still fills it or the callback reads it.
 */

#ifndef NBUF
#define NBUF 2
#endif
#define STOP NBUF /* the stop entry: no header */
#define NONE 255  /* no buffer */

/* ---- the device */
chan device_queue = [NBUF] of { byte }; /* buffers added and not yet taken, in order */
byte filling = NONE;                    /* the buffer the device's thread is filling */
bool late_front;                        /* reset leaves `filling` to the thread; init picks */
bool recording;                         /* after waveInStart; init picks */
bool reset_asked = false;               /* waveInReset waiting for the callback thread */
bool close_asked = false;               /* waveInClose waiting for the callback thread */
bool callback_thread_ended = false;

/* ---- the buffers and the context copy */
bool released[NBUF];     /* header and sample area freed */
bool context_released = false;

/* ---- the buffer return queue (queue.cpp); the slot counters only matter modulo NBUF */
byte slots[NBUF];
byte put_count, take_count;
byte queue_filled = 0;      /* semaphore, starts at 0 */
byte queue_free = NBUF;     /* semaphore, starts at the number of headers */
bool queue_lock = false;    /* guards slots and both counters */
bool queue_thread_ended = false;

/* ---- the gate */
bool gate_lock = false; /* guards gate_closed, returned */
bool gate_closed = false;
byte returned = 0;      /* buffers taken behind the closed gate */

inline sem_wait(s) { atomic { s > 0 -> s-- } }
inline sem_post(s) { s++ }
inline lock(m) { atomic { !m -> m = true } }
inline unlock(m) { m = false }

/* queue_push(device, header) */
inline queue_push(entry) {
  sem_wait(queue_free);
  lock(queue_lock);
  slots[put_count % NBUF] = entry;
  put_count = (put_count + 1) % (2 * NBUF);
  unlock(queue_lock);
  sem_post(queue_filled)
}

/* queue_pop() */
inline queue_pop(entry) {
  sem_wait(queue_filled);
  lock(queue_lock);
  entry = slots[take_count % NBUF];
  take_count = (take_count + 1) % (2 * NBUF);
  unlock(queue_lock);
  sem_post(queue_free)
}

/* wavein_proc with WIM_DATA for buffer b, on whichever thread the device delivers it: the
 * application's callback reads the samples and the context copy, the header is cleared,
 * the buffer is pushed. */
inline wavein_proc_data(b) {
  assert(!released[b] && !context_released); /* the application's callback begins */
  assert(!released[b]);                      /* ... and ends; dwBytesRecorded = 0 */
  queue_push(b)
}

/* The device's thread: takes the front buffer to fill it while recording and hands it back
 * through wavein_proc; a late front buffer is handed back whenever the thread gets to it.
 * Serves waveInReset for a device that does so on its own thread; ends on waveInClose once
 * it holds no buffer of its own.  Messages are delivered one at a time. */
proctype callback_thread() {
  byte b;
  do
  :: atomic { recording && filling == NONE && nempty(device_queue) -> device_queue ? filling }
  :: atomic { filling != NONE -> b = filling; filling = NONE };
     wavein_proc_data(b)
  :: reset_asked ->
     recording = false;
     if
     :: filling != NONE -> b = filling; filling = NONE; wavein_proc_data(b)
     :: else -> skip
     fi;
     do
     :: device_queue ? b -> wavein_proc_data(b)
     :: empty(device_queue) -> break
     od;
     reset_asked = false
  :: close_asked && filling == NONE ->
     assert(empty(device_queue)); /* waveInClose refuses while buffers are queued */
     break
  od;
  callback_thread_ended = true
}

/* queue_thread: gives every popped buffer back to the device, under the gate, until the
 * stop entry; one taken behind the closed gate is counted as back for good. */
proctype queue_thread() {
  byte e;
  do
  :: queue_pop(e);
     if
     :: e == STOP -> break
     :: else ->
#ifndef NO_GATE
        lock(gate_lock);
        if
        :: !gate_closed ->
#endif
           /* waveInAddBuffer(device, header) */
           atomic {
             assert(!gate_closed);
             assert(!released[e]);
             device_queue ! e
           }
#ifndef NO_GATE
        :: else -> returned++
        fi;
        unlock(gate_lock)
#endif
     fi
  od;
  queue_thread_ended = true
}

/* The application's thread: perhaps a halt, then wavein_close. */
proctype application() {
  byte b;
  /* waveInStop, for a device that hands the buffer being filled back inside the call */
  if
  :: late_front ->
     recording = false;
     b = NONE;
     atomic { if :: filling != NONE -> b = filling; filling = NONE :: else -> skip fi };
     if
     :: b != NONE -> wavein_proc_data(b)
     :: else -> skip
     fi
  :: skip
  fi;

  /* queue_close_gate: from here on no buffer goes back to the device */
  lock(gate_lock);
  gate_closed = true;
  unlock(gate_lock);

  /* waveInReset */
  if
  :: late_front ->
     /* on this thread: the queued buffers only */
     recording = false;
     do
     :: device_queue ? b -> wavein_proc_data(b)
     :: empty(device_queue) -> break
     od
  :: else ->
     /* served by the callback thread, every buffer before it returns */
     reset_asked = true;
     !reset_asked
  fi;

#if !defined(NO_WAIT) && !defined(NO_GATE)
  /* queue_wait_returned: every buffer back through WIM_DATA and off the return queue */
  returned == NBUF;
#endif

  /* waveInUnprepareHeader, then free the sample area and the header, for each buffer */
  b = 0;
  do
  :: b < NBUF ->
     atomic {
       assert(!device_queue ?? [eval(b)] && filling != b); /* none the device holds */
       released[b] = true
     };
     b++
  :: else -> break
  od;

  /* waveInClose: WIM_CLOSE, the callback thread ends, then it returns */
  close_asked = true;
  callback_thread_ended;

  context_released = true;

  /* queue_stop: the stop entry, then wait for the thread */
  queue_push(STOP);
  queue_thread_ended;
  assert(put_count == take_count)
}

/* Open has queued every buffer and started the queue thread; pause(0) started recording,
 * or the device was left paused; close may come at any moment after that. */
init {
  byte b;
  atomic {
    if
    :: late_front = true
    :: late_front = false
    fi;
    if
    :: recording = true
    :: recording = false
    fi;
    b = 0;
    do
    :: b < NBUF -> device_queue ! b; b++
    :: else -> break
    od;
    run callback_thread();
    run queue_thread();
    run application()
  }
}
