// Fuzzes the request helpers and the open path with arbitrary SDL_AudioSpec contents,
// against the recording double of the wave-input calls, so no device is needed.
//
// Each input is one request plus a choice of what the double does (no device, open refused,
// a heap block or a queue object missing, a second open) and whether a buffer is recorded
// before close.  Every answer is checked against the request rules: a refusal must carry
// exactly the text of the first rule the request breaks, or the driver's text for the
// double's failure; a success must report what the device delivers, and close must leave
// nothing behind.  A broken check prints what it saw and aborts, which libFuzzer reports
// as a crash with the input.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"
#include "sonvel_driver.h"
#include "wavein_double.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Set as the SDL error before a call, so that a call which leaves the error alone can be told from
// one that sets a text.
constexpr const char untouched[] = "error string untouched";

[[noreturn]] void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "fuzz check failed: %s: %s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// The detail argument is built by the caller even when the check holds, so it has to be valid to
// compute in both cases.
void require(bool holds, const char *what, const std::string &detail = std::string()) {
  if (!holds) fail(what, detail);
}

// Cuts the text at 127 characters, so it suits short details and the rule texts, not arbitrary
// input.
std::string format(const char *pattern, ...) {
  char text[128];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// Shows a newline as \n, since the error texts end in one and a missing or extra newline would
// otherwise not be visible in the report.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text)
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// Reads the input front to back; past its end every read gives zeros.
class Bytes {
public:
  // Keeps the pointer without copying, so the input must outlive this object.
  Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  // T must be trivially copyable, as its bytes are filled in host order. With the single byte 0x05
  // left, take<uint16_t>() gives 5 on a little-endian machine: the second byte stays zero.
  template <typename T> T take() {
    T value{};
    unsigned char raw[sizeof(T)] = {};
    for (size_t i = 0; i < sizeof(T) && at_ < size_; ++i)
      raw[i] = data_[at_++];
    std::memcpy(&value, raw, sizeof(T));
    return value;
  }

private:
  const uint8_t *data_;
  size_t size_, at_ = 0;
};

// The request rules, written out again as the oracle: the text the first broken rule sets,
// or empty when the request is acceptable.
std::string expected_refusal(const SDL_AudioSpec &spec) {
  // The order of the checks is part of the rule: rate, channels, format, samples. A request with
  // freq 0 and 3 channels must be refused with "Invalid frequency: 0", not with the channel text.
  static constexpr int rates[] = {6000,  8000,  11025, 22050, 32000, 44100,
                                  48000, 64000, 88200, 96000, 192000};
  bool rate_ok = false;
  for (int rate : rates)
    rate_ok = rate_ok || rate == spec.freq;
  if (!rate_ok) return format("Invalid frequency: %d\n", spec.freq);
  if (spec.channels != 1 && spec.channels != 2)
    return format("Invalid # of channels: %d\n", static_cast<int>(spec.channels));
  switch (spec.format) {
  case AUDIO_U8:
  case AUDIO_S8:
  case AUDIO_U16LSB:
  case AUDIO_S16LSB:
  case AUDIO_U16MSB:
  case AUDIO_S16MSB:
    break;
  default:
    return format("Unknown audio format 0x%08x\n", static_cast<unsigned>(spec.format));
  }
  if (spec.samples == 0)
    return format("Invalid # of samples: %d\n", static_cast<int>(spec.samples));
  return std::string();
}

// Sample width as AudioSpecSize counts it: the big-endian codes are two bytes here, while
// device_block_align gives them 0. An unknown format gives 0, which makes the whole expected size
// 0.
int bytes_per_sample(Uint16 sdl_format) {
  switch (sdl_format) {
  case AUDIO_U8:
  case AUDIO_S8:
    return 1;
  case AUDIO_U16LSB:
  case AUDIO_S16LSB:
  case AUDIO_U16MSB:
  case AUDIO_S16MSB:
    return 2;
  default:
    return 0;
  }
}

// Bytes per frame the device records: the two big-endian codes have no sample width there.
int device_block_align(const SDL_AudioSpec &spec) {
  switch (spec.format) {
  case AUDIO_U8:
  case AUDIO_S8:
    return spec.channels;
  case AUDIO_U16LSB:
  case AUDIO_S16LSB:
    // Two channels of 16 bits make 4 bytes, so 256 samples fill a buffer of 1024.
    return 2 * spec.channels;
  default:
    return 0;
  }
}

// The format open must report: signed 8-bit comes back as unsigned and unsigned 16-bit
// little-endian as signed, while the big-endian codes are reported as they were asked for.
Uint16 delivered(Uint16 sdl_format) {
  switch (sdl_format) {
  case AUDIO_U8:
  case AUDIO_S8:
    return AUDIO_U8;
  case AUDIO_U16LSB:
  case AUDIO_S16LSB:
    return AUDIO_S16LSB;
  default:
    return sdl_format;
  }
}

// Runs on every request, acceptable or not: size and ticks must follow their formulas even for a
// request that AudioSpecValid refuses.
void check_helpers(const SDL_AudioSpec &spec) {
  SDL_SetError(untouched);
  const std::string refusal = expected_refusal(spec);
  const int valid = AudioSpecValid(&spec);
  require(valid == (refusal.empty() ? 1 : 0), "AudioSpecValid's answer",
          format("got %d", valid) + ", expected refusal " + quoted(refusal));
  const std::string error = SDL_GetError();
  require(error == (refusal.empty() ? std::string(untouched) : refusal), "AudioSpecValid's text",
          quoted(error) + " instead of " + quoted(refusal));

  const int size = AudioSpecSize(&spec);
  // Cannot overflow: the largest product is 255 * 65535 * 2 = 33,422,850.
  const int expected_size = spec.channels * spec.samples * bytes_per_sample(spec.format);
  require(size == expected_size, "AudioSpecSize", format("%d, expected %d", size, expected_size));

  const int ticks = AudioSpecTicks(&spec);
  // Milliseconds per buffer, cut towards zero: 256 samples at 44100 Hz give 256000 / 44100 = 5. A
  // zero rate must give 0 rather than divide, and a negative rate gives a negative or zero result.
  const int expected_ticks =
      spec.freq == 0 ? 0
                     : static_cast<int>(static_cast<long long>(spec.samples) * 1000 / spec.freq);
  require(ticks == expected_ticks, "AudioSpecTicks",
          format("%d, expected %d", ticks, expected_ticks));
}

// What the request's callback saw.
struct Seen {
  // The -1 values mean no call yet; a real call cannot leave them, as on_samples insists on a
  // positive length and stores a byte of 0 to 255.
  int calls = 0;
  int last_len = -1;
  int first_byte = -1;
};
Seen seen;

void SDLCALL on_samples(void *userdata, Uint8 *stream, int len) {
  require(userdata == &seen, "callback userdata");
  require(stream != nullptr && len > 0, "callback arguments", format("len %d", len));
  ++seen.calls;
  seen.last_len = len;
  seen.first_byte = stream[0];
}

// What the double is told to do for this input.
enum class Fault {
  None,
  NoDevice,
  OpenRefused,
  HeapBlock,
  Mutex,
  FilledSem,
  FreeSem,
  Thread,
  SecondOpen
};
// Must equal the number of Fault values: the input byte is taken modulo this, so a value added to
// the enum is not reached until this grows too.
constexpr int fault_kinds = 9;

// Takes the request by value because it puts its own callback and userdata in. The path is: arm
// the fault, open, compare the answer with the oracle, then either check that a failed open left
// nothing, or start, perhaps record one buffer, and close.
void check_open(SDL_AudioSpec spec, Bytes &in) {
  // All the choices are read up front, used or not, so each input byte keeps its meaning whatever
  // the other bytes select.
  const uint8_t mode = in.take<uint8_t>();
  const Fault fault = static_cast<Fault>(in.take<uint8_t>() % fault_kinds);
  // open takes five heap blocks: the context copy, then a header and its samples twice.
  const int nth_block = 1 + in.take<uint8_t>() % 5;
  const uint16_t recorded = in.take<uint16_t>();
  const bool null_desired = mode & 1;
  const bool null_obtained = mode & 2;
  const bool record = mode & 4;
  // This bit is inverted, so an input that has run out (mode 0) still gets a callback, along with
  // both pointers and no recording.
  const bool callback_set = !(mode & 8);
  spec.callback = callback_set ? on_samples : nullptr;
  spec.userdata = &seen;
  seen = Seen{};

  // The double's state outlives one input, so it is cleared before the new fault is armed;
  // otherwise an earlier fault or call list would leak into this run.
  wavein_double::reset();
  switch (fault) {
  case Fault::NoDevice:
    wavein_double::set_num_devs(0);
    break;
  case Fault::OpenRefused:
    wavein_double::set_open_result(MMSYSERR_NODRIVER);
    break;
  case Fault::HeapBlock:
    wavein_double::fail_heap_alloc(nth_block);
    break;
  case Fault::Mutex:
    wavein_double::fail_sdl(wavein_double::SdlFault::Mutex);
    break;
  case Fault::FilledSem:
    wavein_double::fail_sdl(wavein_double::SdlFault::FilledSemaphore);
    break;
  case Fault::FreeSem:
    wavein_double::fail_sdl(wavein_double::SdlFault::FreeSemaphore);
    break;
  case Fault::Thread:
    wavein_double::fail_sdl(wavein_double::SdlFault::Thread);
    break;
  default:
    break;
  }

  require(SDL_InitSonvel() == 0, "init", SDL_GetError());
  SDL_SetError(untouched);
  SDL_AudioSpec obtained;
  // A non-zero pattern, so that a failed open which writes or clears obtained shows up in the
  // comparison below.
  std::memset(&obtained, 0xA5, sizeof obtained);
  const SDL_AudioSpec before = obtained;
  const int opened =
      SDL_OpenSonvel(null_desired ? nullptr : &spec, null_obtained ? nullptr : &obtained);
  const std::string error = SDL_GetError();
  const std::string refusal = null_desired ? std::string() : expected_refusal(spec);

  // The request is judged before the device: a bad request must give its own text even when a
  // fault is armed. A null request is refused with the error left as it was.
  if (null_desired || !refusal.empty()) {
    require(opened == -1, "open of a bad request", format("returned %d", opened));
    const std::string want = null_desired ? std::string(untouched) : refusal;
    require(error == want, "open's refusal text", quoted(error) + " instead of " + quoted(want));
  } else {
    // Stays empty when no failure is allowed, which is how an unexpected -1 is caught below.
    std::string want;
    bool must_fail = true;
    switch (fault) {
    case Fault::NoDevice:
    // For these two the library must return -1 but set no error text.
    case Fault::OpenRefused:
      want = untouched;
      break;
    case Fault::HeapBlock:
      want = "Out of memory";
      break;
    case Fault::Mutex:
      want = "Couldn't create queue lock!\n";
      break;
    case Fault::FilledSem:
    case Fault::FreeSem:
      want = "Couldn't create queue semaphores!\n";
      break;
    case Fault::Thread:
      want = "Couldn't create queue thread!\n";
      break;
    default:
      must_fail = false;
      break;
    }
    if (must_fail) require(opened == -1, "open under a fault", format("returned %d", opened));
    if (opened == -1) {
      require(!want.empty(), "open failed with no fault", quoted(error));
      require(error == want, "open's failure text", quoted(error) + " instead of " + quoted(want));
    }
  }

  // Shared by refused requests and injected faults. The quit before returning lets the next input
  // start from an uninitialised library.
  if (opened == -1) {
    require(SDL_GetSonvelStatus() == SDL_AUDIO_STOPPED, "status after a failed open");
    require(null_obtained || std::memcmp(&obtained, &before, sizeof obtained) == 0,
            "obtained written by a failed open");
    require(!wavein_double::device_open(), "device left open by a failed open");
    require(wavein_double::live_blocks() == 0, "heap blocks left by a failed open",
            format("%zu", wavein_double::live_blocks()));
    SDL_QuitSonvel();
    return;
  }

  require(SDL_GetSonvelStatus() == SDL_AUDIO_PAUSED, "status after open");
  // Zero for the big-endian formats, which open accepts all the same; obtained must then report
  // size 0, and the recording step is skipped.
  const int size = spec.samples * device_block_align(spec);
  if (!null_obtained) {
    require(obtained.size == static_cast<Uint32>(size), "obtained size",
            format("%u, expected %d", obtained.size, size));
    require(obtained.silence == 0, "obtained silence");
    require(obtained.format == delivered(spec.format), "obtained format",
            format("0x%04x for 0x%04x", obtained.format, spec.format));
    require(obtained.freq == spec.freq && obtained.channels == spec.channels &&
                obtained.samples == spec.samples,
            "obtained copy of the request");
  }

  // The refused second open must not disturb the first: the device stays paused and the steps
  // below go on with it.
  if (fault == Fault::SecondOpen) {
    SDL_SetError(untouched);
    require(SDL_OpenSonvel(&spec, nullptr) == -1, "second open");
    require(std::string(SDL_GetError()) == "Already initialized", "second open's text",
            quoted(SDL_GetError()));
    require(SDL_GetSonvelStatus() == SDL_AUDIO_PAUSED, "status after a second open");
  }

  require(SDL_PauseSonvel(0) == 0, "pause 0");
  require(SDL_GetSonvelStatus() == SDL_AUDIO_PLAYING, "status after pause 0");
  int want_calls = 0;
  if (record && size > 0) {
    // Always between 1 and size, so partly filled buffers are covered: with size 512 and recorded
    // 600 this is 1 + 88 = 89 bytes.
    const DWORD bytes = 1 + recorded % static_cast<unsigned>(size);
    require(wavein_double::complete(bytes), "the double had no buffer queued");
    // Without a callback the buffer is still completed, but no call is expected. The check reads
    // seen straight after complete(), so the callback has to have run by then.
    if (callback_set) {
      want_calls = 1;
      require(seen.last_len == static_cast<int>(bytes) && seen.first_byte == 1,
              "callback saw the recorded bytes",
              format("len %d, first %d", seen.last_len, seen.first_byte));
    }
  }
  SDL_CloseSonvel();
  // Counted after close, so an extra callback made while closing is caught as well.
  require(seen.calls == want_calls, "callback calls",
          format("%d, expected %d", seen.calls, want_calls));
  require(SDL_GetSonvelStatus() == SDL_AUDIO_STOPPED, "status after close");
  require(!wavein_double::device_open(), "device open after close");
  require(wavein_double::live_blocks() == 0, "heap blocks left after close",
          format("%zu", wavein_double::live_blocks()));
  // Looks through the whole call list, from init to close, for a header used after its release.
  for (const wavein_double::Call &call : wavein_double::calls())
    require(!call.released_header, "a call on a released header", wavein_double::name(call.fn));
  SDL_QuitSonvel();
}

} // namespace

// The first 16 bytes of the input fill the request and the next 5 steer check_open. Shorter inputs
// are fine, as the missing bytes read as zero.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bytes in(data, size);
  SDL_AudioSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.freq = in.take<int32_t>();
  spec.format = in.take<uint16_t>();
  spec.channels = in.take<uint8_t>();
  // Silence, padding and size come from the input too, though the oracle ignores them: junk there
  // must change neither the verdict nor what obtained reports.
  spec.silence = in.take<uint8_t>();
  spec.samples = in.take<uint16_t>();
  spec.padding = in.take<uint16_t>();
  spec.size = in.take<uint32_t>();

  check_helpers(spec);
  require(AudioSpecValid(nullptr) == 0 && AudioSpecSize(nullptr) == 0 &&
              AudioSpecTicks(nullptr) == 0,
          "helpers on a null request");
  check_open(spec, in);
  return 0;
}
