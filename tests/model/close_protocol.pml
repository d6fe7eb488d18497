/* A model of how the capture driver's two buffers circulate and how close takes them down:
 * the completion callback, the two-slot buffer return queue with its queue thread, and
 * close (gate, reset, release, device close, context release, stop entry).
 *
 * Checked properties:
 *   - no deadlock: every process reaches its end (spin's invalid end states);
 *   - no buffer is given back to the device once close has begun, that is once it has
 *     closed the gate (a waveInAddBuffer already under way when close is called ends
 *     first: close waits for the gate's lock);
 *   - no header or sample area is touched after it is released, and the context copy is
 *     not read after it is released;
 *   - the device holds no buffer when it is closed, and none when a buffer is unprepared.
 *
 * Build with -DNO_GATE to model a close without the gate: spin must then find a fault (the
 * check script requires it, so the model is known to be able to fail).  Besides the buffer
 * given back after close began, it finds a buffer the device still holds when close
 * unprepares and frees it: a hand-back that slipped in after the reset.
 */

#define NBUF 2
#define STOP 2 /* the stop entry: no header */

/* ---- the device (our wave-input layer) */
chan device_queue = [NBUF] of { byte }; /* buffers added and not yet handed back, in order */
bool recording;                         /* after waveInStart; init picks */
bool reset_asked = false;               /* waveInReset waiting for the callback thread */
bool close_asked = false;               /* waveInClose waiting for the callback thread */
bool callback_thread_ended = false;

/* ---- the buffers and the context copy */
bool released[NBUF];     /* header and sample area freed */
bool context_released = false;

/* ---- the buffer return queue (queue.cpp) */
byte slots[2];
byte put_count, take_count; /* only their lowest bit matters to the slots */
byte queue_filled = 0;      /* semaphore, starts at 0 */
byte queue_free = 2;        /* semaphore, starts at 2 */
bool queue_lock = false;    /* guards slots and both counters */
bool queue_thread_ended = false;

/* ---- the gate */
bool gate_lock = false; /* guards gate_closed */
bool gate_closed = false;

inline sem_wait(s) { atomic { s > 0 -> s-- } }
inline sem_post(s) { s++ }
inline lock(m) { atomic { !m -> m = true } }
inline unlock(m) { m = false }

/* queue_push(device, header) */
inline queue_push(entry) {
  sem_wait(queue_free);
  lock(queue_lock);
  slots[put_count % 2] = entry;
  put_count = (put_count + 1) % 4;
  unlock(queue_lock);
  sem_post(queue_filled)
}

/* queue_pop() */
inline queue_pop(entry) {
  sem_wait(queue_filled);
  lock(queue_lock);
  entry = slots[take_count % 2];
  take_count = (take_count + 1) % 4;
  unlock(queue_lock);
  sem_post(queue_free)
}

/* wavein_proc with WIM_DATA for buffer b: the application's callback reads the samples and
 * the context copy, the header is cleared, the buffer is pushed. */
inline wavein_proc_data(b) {
  assert(!released[b] && !context_released); /* application callback */
  assert(!released[b]);                      /* dwBytesRecorded = 0, WHDR_DONE cleared */
  queue_push(b)
}

/* The layer's callback thread: fills queued buffers in order while recording and hands
 * each back through wavein_proc; serves waveInReset by handing back every queued buffer;
 * ends on waveInClose.  Messages are delivered one at a time. */
proctype callback_thread() {
  byte b;
  do
  :: atomic { recording && nempty(device_queue) -> device_queue ? b };
     wavein_proc_data(b)
  :: reset_asked ->
     recording = false;
     do
     :: device_queue ? b -> wavein_proc_data(b)
     :: empty(device_queue) -> break
     od;
     reset_asked = false
  :: close_asked ->
     assert(empty(device_queue)); /* waveInClose refuses while buffers are queued */
     break
  od;
  callback_thread_ended = true
}

/* queue_thread: gives every popped buffer back to the device, under the gate, until the
 * stop entry. */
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
        :: else -> skip
        fi;
        unlock(gate_lock)
#endif
     fi
  od;
  queue_thread_ended = true
}

/* wavein_close, run on the application's thread after some recording. */
proctype wavein_close() {
  byte b;
  /* queue_close_gate: from here on no buffer goes back to the device */
  lock(gate_lock);
  gate_closed = true;
  unlock(gate_lock);

  /* waveInReset: returns once every queued buffer went through wavein_proc */
  reset_asked = true;
  !reset_asked;

  /* waveInUnprepareHeader, then free the sample area and the header, for each buffer */
  b = 0;
  do
  :: b < NBUF ->
     atomic {
       assert(!device_queue ?? [eval(b)]); /* unprepare refuses a buffer the device holds */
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

/* Open has queued both buffers and started the queue thread; pause(0) started recording,
 * or the device was left paused; close may come at any moment after that. */
init {
  atomic {
    if
    :: recording = true
    :: recording = false
    fi;
    device_queue ! 0;
    device_queue ! 1;
    run callback_thread();
    run queue_thread();
    run wavein_close()
  }
}
