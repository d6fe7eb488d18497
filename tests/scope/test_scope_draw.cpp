// The oscilloscope's drawing on memory surfaces (16-bit 565, the depth the program asks for):
// the grid's lines read back from the pixels, the sample-to-row mapping, the sweep's
// fixed-point steps, the wrap at the right margin, and the callback's refusals to draw.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dummy_video.h"
#include "scope_draw.h"
#include "scope_sweep.h"

namespace {

struct SurfaceDeleter {
  void operator()(SDL_Surface *s) const { SDL_FreeSurface(s); }
};
using Surface = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

Surface make_surface(int w, int h) {
  return Surface(SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 16, 0xF800, 0x07E0, 0x001F, 0));
}

Uint16 pixel(const SDL_Surface *s, int x, int y) {
  Uint16 p;
  std::memcpy(&p, static_cast<const Uint8 *>(s->pixels) + y * s->pitch + 2 * x, sizeof p);
  return p;
}

struct Rgb {
  int r, g, b;
};

Rgb rgb(const SDL_Surface *s, int x, int y) {
  Uint8 r, g, b;
  SDL_GetRGB(pixel(s, x, y), s->format, &r, &g, &b);
  return {r, g, b};
}

bool same_pixels(const SDL_Surface *a, const SDL_Surface *b) {
  for (int y = 0; y < a->h; ++y)
    if (std::memcmp(static_cast<const Uint8 *>(a->pixels) + y * a->pitch,
                    static_cast<const Uint8 *>(b->pixels) + y * b->pitch, 2 * a->w) != 0)
      return false;
  return true;
}

Surface copy_of(const SDL_Surface *s) {
  Surface c = make_surface(s->w, s->h);
  for (int y = 0; y < s->h; ++y)
    std::memcpy(static_cast<Uint8 *>(c->pixels) + y * c->pitch,
                static_cast<const Uint8 *>(s->pixels) + y * s->pitch, 2 * s->w);
  return c;
}

// A plain copy of what s shows, read under SDL's surface lock when s needs one (an encoded
// surface has its pixels only while locked).
Surface shown_copy(SDL_Surface *s) {
  if (!SDL_MUSTLOCK(s)) return copy_of(s);
  if (SDL_LockSurface(s) < 0) return nullptr;
  Surface c = copy_of(s);
  SDL_UnlockSurface(s);
  return c;
}

// One buffer of 16-bit little-endian samples, as the capture library hands them over.
std::vector<Uint8> buffer_of(const std::vector<int> &samples) {
  std::vector<Uint8> bytes(2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const Uint16 v = static_cast<Uint16>(samples[i]);
    bytes[2 * i] = static_cast<Uint8>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<Uint8>(v >> 8);
  }
  return bytes;
}

// 256 samples that differ from one another, spanning most of the range.
std::vector<Uint8> ramp_buffer() {
  std::vector<int> samples(256);
  for (int i = 0; i < 256; ++i)
    samples[i] = (i - 128) * 200;
  return buffer_of(samples);
}

void trace(std::vector<Uint8> &bytes) {
  scope_trace(nullptr, bytes.data(), static_cast<int>(bytes.size()));
}

struct SweepState {
  Uint32 x, last_x;
  int last_y;
  bool operator==(const SweepState &o) const {
    return x == o.x && last_x == o.last_x && last_y == o.last_y;
  }
};

SweepState sweep_state() { return {sweep_x, sweep_last_x, sweep_last_y}; }

// The program's set-up on memory surfaces: a screen showing a fresh background with the grid,
// the lock, the flag raised and the speed at the width's default.
class Scope : public ::testing::Test {
protected:
  void SetUp() override { make_scope(258, 258, 1); }

  void make_scope(int w, int h, int margin) {
    free_scope();
    border = margin;
    owned_screen_ = make_surface(w, h);
    owned_scope_ = make_surface(w, h);
    ASSERT_TRUE(owned_screen_ && owned_scope_) << SDL_GetError();
    draw_grid(owned_scope_.get());
    SDL_BlitSurface(owned_scope_.get(), nullptr, owned_screen_.get(), nullptr);
    screen = owned_screen_.get();
    __scope = owned_scope_.get();
    if (!__lock) __lock = SDL_CreateMutex();
    ASSERT_NE(__lock, nullptr) << SDL_GetError();
    running.store(1);
    sweep_speed.store(default_sweep_speed(w));
    sweep_x = sweep_last_x = sweep_start_x;
    sweep_last_y = sweep_start_y;
    trace_update = {0, 0, 0, 0};
  }

  // Makes `screen` one that must be locked before its pixels are touched: run-length
  // encoded, as SDL does on the first blit of a colour-keyed surface asked to be.  An SDL
  // whose SDL_MUSTLOCK does not see that encoding keeps its locks in records of its own,
  // whatever the surface's flags say; there the flag is set by hand.
  void make_screen_need_locking() {
    ASSERT_EQ(SDL_SetColorKey(screen, SDL_SRCCOLORKEY | SDL_RLEACCEL, 0), 0) << SDL_GetError();
    Surface sink = make_surface(screen->w, screen->h);
    ASSERT_EQ(SDL_BlitSurface(screen, nullptr, sink.get(), nullptr), 0) << SDL_GetError();
    if (!SDL_MUSTLOCK(screen)) {
      screen->flags |= SDL_RLEACCEL;
      flag_by_hand_ = true;
    }
    ASSERT_TRUE(SDL_MUSTLOCK(screen));
  }

  void free_scope() {
    if (flag_by_hand_) owned_screen_->flags &= ~SDL_RLEACCEL;
    flag_by_hand_ = false;
    screen = nullptr;
    __scope = nullptr;
    owned_screen_.reset();
    owned_scope_.reset();
  }

  void TearDown() override {
    free_scope();
    SDL_DestroyMutex(__lock);
    __lock = nullptr;
    running.store(0);
    border = 1;
  }

  Surface owned_screen_, owned_scope_;
  bool flag_by_hand_ = false;
};

// --- The grid -------------------------------------------------------------------------

enum class Line { none, fine, coarse };

// What the 258x258 grid with border 1 has at a position along either axis, away from the
// centre line: fine lines every 8 pixels from 1 to 257, every fourth of them coarse.
Line expected_line(int pos) {
  if (pos < 1 || pos > 257 || (pos - 1) % 8 != 0) return Line::none;
  return (pos - 1) % 32 == 0 ? Line::coarse : Line::fine;
}

TEST(Grid, LinesOf258SquareSitWhereTheyBelong) {
  border = 1;
  Surface s = make_surface(258, 258);
  ASSERT_TRUE(s);
  draw_grid(s.get());

  // Row 5 and column 5 cross only lines of the other direction.  The fine and coarse colours
  // are read at one place each and must be pure blue, coarse the stronger.
  const Rgb fine = rgb(s.get(), 9, 5), coarse = rgb(s.get(), 33, 5);
  ASSERT_EQ(fine.r + fine.g, 0);
  ASSERT_GT(fine.b, 0);
  ASSERT_EQ(coarse.r + coarse.g, 0);
  ASSERT_GT(coarse.b, fine.b);

  auto line_at = [&](Rgb c) {
    if (c.r == 0 && c.g == 0 && c.b == 0) return Line::none;
    if (c.r == fine.r && c.g == fine.g && c.b == fine.b) return Line::fine;
    if (c.r == coarse.r && c.g == coarse.g && c.b == coarse.b) return Line::coarse;
    ADD_FAILURE() << "unexpected colour " << c.r << "," << c.g << "," << c.b;
    return Line::none;
  };
  for (int pos = 0; pos < 258; ++pos) {
    if (pos == 129) continue;
    EXPECT_EQ(line_at(rgb(s.get(), pos, 5)), expected_line(pos)) << "column " << pos;
    EXPECT_EQ(line_at(rgb(s.get(), 5, pos)), expected_line(pos)) << "row " << pos;
  }

  // Centre lines at 129, in their own colour with green in it, between border + 1 and
  // h - border - 1; the grid lines run from border to h - border, margins stay black.
  EXPECT_GT(rgb(s.get(), 129, 5).g, 150);
  EXPECT_GT(rgb(s.get(), 5, 129).g, 150);
  EXPECT_EQ(rgb(s.get(), 129, 1).g, 0) << "centre line starts at border + 1";
  EXPECT_GT(rgb(s.get(), 129, 2).g, 150);
  EXPECT_GT(rgb(s.get(), 129, 256).g, 150);
  EXPECT_EQ(rgb(s.get(), 129, 257).g, 0) << "centre line ends at h - border - 1";
  // Vertical lines from row border to h - border (257 crosses the last coarse row line),
  // horizontal ones likewise; nothing in the outer margin.
  auto black = [&](int x, int y) {
    const Rgb c = rgb(s.get(), x, y);
    return c.r == 0 && c.g == 0 && c.b == 0;
  };
  EXPECT_TRUE(black(9, 0));
  EXPECT_TRUE(black(0, 9));
  EXPECT_EQ(line_at(rgb(s.get(), 9, 256)), Line::fine);
  EXPECT_EQ(line_at(rgb(s.get(), 256, 9)), Line::fine);
  EXPECT_FALSE(black(9, 257));
  EXPECT_FALSE(black(257, 9));
}

TEST(Grid, NullSurfaceIsIgnored) { draw_grid(nullptr); }

// Sizes whose margins leave fewer than 32 pixels between them have a line step of 0; the grid
// then draws nothing (a hang here ends in the test's time-out).
TEST(Grid, SurfaceTooSmallForItsMarginsDrawsNothing) {
  struct Case {
    int w, h, margin;
    bool drawn;
  };
  const Case cases[] = {
      {1, 1, 1, false},  {20, 20, 1, false},  {33, 258, 1, false}, {258, 33, 1, false},
      {34, 34, 1, true}, {63, 63, 16, false}, {64, 64, 16, true},  {10, 10, 16, false},
  };
  for (const Case &c : cases) {
    border = c.margin;
    Surface s = make_surface(c.w, c.h);
    ASSERT_TRUE(s);
    draw_grid(s.get());
    Surface black = make_surface(c.w, c.h);
    EXPECT_EQ(!same_pixels(s.get(), black.get()), c.drawn)
        << c.w << "x" << c.h << " border " << c.margin;
  }
  border = 1;
}

// --- Samples to rows ------------------------------------------------------------------

TEST(SampleToRow, MapsTheRangeOntoTheHeight) {
  struct Case {
    int height, top, sample, row;
  };
  const Case cases[] = {
      {258, 0, -32768, 0},   {258, 0, 0, 129}, {258, 0, 32767, 257}, {480, 0, 0, 240},
      {480, 0, 32767, 479},  {130, 0, -1, 64}, {258, 2, 0, 128}, // not offset by top
      {258, 0, 0xFFFF, 128},                                     // only the low 16 bits count: -1
      {258, 0, 0x18000, 0}, // low 16 bits 0x8000: the most negative sample
  };
  for (const Case &c : cases)
    EXPECT_EQ(sample_to_row(c.height, c.top, c.sample), c.row)
        << c.height << "," << c.top << "," << c.sample;
}

// --- The sweep ------------------------------------------------------------------------

TEST(Speed, DefaultsToOneSweepPerSecond) {
  EXPECT_EQ(default_sweep_speed(258), 16908);
  EXPECT_EQ(default_sweep_speed(640), 41943);
  EXPECT_EQ(default_sweep_speed(194), 12713);
}

TEST(Speed, KeysScaleInSinglePrecisionAndSaturate) {
  struct Case {
    int speed;
    float factor;
    int result;
  };
  const Case cases[] = {
      {16908, slow_down, 15217},
      {16908, speed_up, 18786},
      {10, slow_down, 8}, // the constant is slightly below 0.9
      {1, slow_down, 0},
      {8, speed_up, 8},
      {2000000000, speed_up, INT_MAX},
      {INT_MAX, speed_up, INT_MAX},
      {INT_MAX, slow_down, 1932735231},
      {1932735282, speed_up, INT_MAX}, // the product lands just above INT_MAX
  };
  for (const Case &c : cases)
    EXPECT_EQ(scaled_sweep_speed(c.speed, c.factor), c.result) << c.speed << " x " << c.factor;
}

// Left stops at the slowest speed that still moves the trace, and Right raises every speed
// the keys can leave, so one key always undoes the other.
TEST(Speed, LeftStopsAtTheSlowestAndRightAlwaysRaises) {
  struct Case {
    int speed;
    bool left;
    int result;
  };
  const Case cases[] = {
      {16908, true, 15217},
      {16908, false, 18786},
      {51, true, 45},   // 45.9: the exact product, just above the floor
      {50, true, 45},   // 44.99: raised to the floor
      {45, true, 45},   // at the floor
      {45, false, 50},  // Right from the floor
      {40, true, 40},   // below the floor (no key leaves it there): kept, not raised
      {INT_MAX, false, INT_MAX},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.left ? slower_sweep_speed(c.speed) : faster_sweep_speed(c.speed), c.result)
        << c.speed << (c.left ? " Left" : " Right");

  // After Left all the way down, Right brings the start speed back in about as many presses
  // (truncation loses a little each way), every one of them raising the speed.
  const int start = default_sweep_speed(258);
  int speed = start, lefts = 0;
  for (; lefts < 1000 && speed != slowest_sweep_speed; ++lefts)
    speed = slower_sweep_speed(speed);
  EXPECT_EQ(speed, slowest_sweep_speed);
  int rights = 0;
  for (; speed < start && rights < 1000; ++rights) {
    const int faster = faster_sweep_speed(speed);
    ASSERT_GT(faster, speed) << "Right press " << rights + 1;
    speed = faster;
  }
  EXPECT_LE(rights, lefts + 2) << lefts << " Left presses took " << rights << " Right ones back";

  for (int press = 0; press < 1000; ++press)
    speed = faster_sweep_speed(speed);
  EXPECT_EQ(speed, INT_MAX);
}

TEST_F(Scope, OneBufferAdvances252StepsOf383) {
  std::vector<Uint8> bytes = ramp_buffer();
  trace(bytes);
  const Uint32 step = 383;
  EXPECT_EQ(sweep_x, sweep_start_x + 252 * step);
  EXPECT_EQ(sweep_last_x, sweep_start_x + 248 * step);
  EXPECT_EQ(sweep_last_y, sample_to_row(258, 0, (248 - 128) * 200)) << "last sample drawn is 248";

  // About one and a half pixels: only the columns around x = 1..2 changed, and the update
  // covers the strip from the old x to the predicted end.
  EXPECT_EQ(trace_update.x, 1);
  EXPECT_EQ(trace_update.w, ((255 * step) >> 16) + 1);
  EXPECT_EQ(trace_update.h, 258);
  bool drawn = false;
  for (int y = 0; y < 258; ++y)
    for (int x = 0; x < 258; ++x)
      if (pixel(screen, x, y) != pixel(__scope, x, y)) {
        EXPECT_LE(x, 3) << "drawn at " << x << "," << y;
        drawn = true;
      }
  EXPECT_TRUE(drawn);

  trace(bytes);
  EXPECT_EQ(sweep_x, sweep_start_x + 2 * 252 * step) << "the next buffer goes on from there";
}

TEST_F(Scope, TraceIsDrawnInItsColour) {
  // A steady full-scale sample draws a horizontal line at its row.
  std::vector<Uint8> bytes = buffer_of(std::vector<int>(256, 16384));
  sweep_speed.store(default_sweep_speed(258) * 20); // several pixels per buffer
  trace(bytes);
  trace(bytes);
  const int row = sample_to_row(258, 0, 16384);
  const Rgb c = rgb(screen, 20, row);
  EXPECT_NEAR(c.r, trace_colour.r, 8);
  EXPECT_NEAR(c.g, trace_colour.g, 8);
  EXPECT_NEAR(c.b, trace_colour.b, 8);
}

struct WrapCase {
  int w, h, margin;
  bool must_lock = false; // the screen must be locked to be drawn on
};

void PrintTo(const WrapCase &c, std::ostream *os) {
  *os << c.w << "x" << c.h << " border " << c.margin << (c.must_lock ? " must lock" : "");
}

class Wrap : public Scope, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(Wrap, RestartsAtTheMarginOverAFreshGridAndUpdatesTheWholeWidth) {
  const WrapCase c = GetParam();
  make_scope(c.w, c.h, c.margin);
  // An old trace across the screen, and the sweep a few steps short of the right margin.
  SDL_Rect old = {static_cast<Sint16>(c.margin + 10), 10, static_cast<Uint16>(c.w / 2), 5};
  SDL_FillRect(screen, &old, 0xFFFF);
  if (c.must_lock) {
    ASSERT_NO_FATAL_FAILURE(make_screen_need_locking());
  }
  const Uint32 margin = static_cast<Uint32>(c.w - c.margin) << 16;
  sweep_x = margin - 10;
  const Uint32 step = static_cast<Uint32>((static_cast<Sint64>(sweep_speed.load()) * 1486) >> 16);

  std::vector<Uint8> bytes = ramp_buffer();
  trace(bytes);

  // The first segment passed the margin: the sweep restarted at border and went on from
  // there by whole segments (how many depends on where the moved end lands; none is drawn
  // beyond it).
  const Uint32 restart = static_cast<Uint32>(c.margin) << 16;
  ASSERT_GE(sweep_x, restart);
  EXPECT_EQ((sweep_x - restart) % (4 * step), 0u);
  EXPECT_LE(sweep_x - restart, 62 * 4 * step);
  EXPECT_EQ(trace_update.x, 0);
  EXPECT_EQ(trace_update.w, c.w);
  EXPECT_EQ(trace_update.h, c.h);
  const int drawn_to = static_cast<int>(sweep_x >> 16) + 1;
  const Surface shown = shown_copy(screen);
  ASSERT_TRUE(shown) << SDL_GetError();
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x)
      if (x < c.margin - 1 || x > drawn_to) {
        ASSERT_EQ(pixel(shown.get(), x, y), pixel(__scope, x, y))
            << "old trace left at " << x << "," << y;
      }
}

INSTANTIATE_TEST_SUITE_P(WindowAndFullScreen, Wrap,
                         ::testing::Values(WrapCase{258, 258, 1}, WrapCase{640, 480, 16},
                                           WrapCase{130, 130, 1}, WrapCase{258, 258, 1, true},
                                           WrapCase{640, 480, 16, true}));

// A wrap in the middle of a buffer draws the rest of it from the left margin on.
TEST_F(Scope, WrapMidBufferGoesOnFromTheLeftMargin) {
  sweep_x = (257u << 16) - 100 * 383;
  std::vector<Uint8> bytes = ramp_buffer();
  trace(bytes);
  EXPECT_GT(sweep_x, 1u << 16);
  EXPECT_LT(sweep_x, 3u << 16);
  EXPECT_EQ(trace_update.x, 0);
  EXPECT_EQ(trace_update.w, 258);
}

TEST_F(Scope, NotRunningChangesNothing) {
  sweep_x = 0x123456;
  sweep_last_x = 0x120000;
  sweep_last_y = 77;
  trace_update = {5, 0, 7, 9};
  running.store(0);
  Surface before = copy_of(screen);
  std::vector<Uint8> bytes = ramp_buffer();
  trace(bytes);
  EXPECT_EQ(sweep_state(), (SweepState{0x123456, 0x120000, 77}));
  EXPECT_TRUE(same_pixels(screen, before.get()));
  EXPECT_EQ(trace_update.x, 5);
  EXPECT_EQ(trace_update.w, 7);
}

// After a failed mode change one surface is missing until capture is closed; the callback
// neither draws nor moves the sweep.
TEST_F(Scope, MissingSurfaceOrLockDrawsNothing) {
  struct Case {
    const char *name;
    bool screen, background, lock;
  };
  const Case cases[] = {
      {"no screen", false, true, true},
      {"no background", true, false, true},
      {"neither", false, false, true},
      {"no lock", true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make_scope(258, 258, 1);
    sweep_x = (257u << 16) - 10; // a wrap would blit from the background
    const SweepState start = sweep_state();
    Surface before = copy_of(screen);
    SDL_Surface *kept_screen = screen;
    if (!c.screen) screen = nullptr;
    if (!c.background) __scope = nullptr;
    SDL_mutex *kept_lock = __lock;
    if (!c.lock) __lock = nullptr;
    std::vector<Uint8> bytes = ramp_buffer();
    trace(bytes);
    __lock = kept_lock;
    EXPECT_EQ(sweep_state(), start);
    EXPECT_TRUE(same_pixels(kept_screen, before.get()));
  }
}

TEST_F(Scope, ShortBuffersDrawNoSegment) {
  for (int len : {0, 1, 2, 8, 10}) {
    std::vector<Uint8> bytes(static_cast<size_t>(len) + 1, 0);
    const SweepState start = sweep_state();
    scope_trace(nullptr, bytes.data(), len);
    EXPECT_EQ(sweep_state(), start) << "len " << len;
  }
  // 12 bytes: n = 5, so one segment (i = 0) is drawn.
  std::vector<Uint8> bytes(12, 0);
  trace(bytes);
  EXPECT_EQ(sweep_x, sweep_start_x + 4 * 383);
}

// At the saturated speed every segment passes the margin; the sweep must stay on the surface
// and the arithmetic defined (the sanitizer builds check the latter).
TEST_F(Scope, SaturatedSpeedStaysOnTheSurface) {
  for (const WrapCase c : {WrapCase{258, 258, 1}, WrapCase{640, 480, 16}}) {
    make_scope(c.w, c.h, c.margin);
    sweep_speed.store(INT_MAX);
    std::vector<Uint8> bytes = ramp_buffer();
    for (int round = 0; round < 50; ++round) {
      trace(bytes);
      ASSERT_LE(sweep_x, static_cast<Uint32>(c.w - c.margin) << 16);
      ASSERT_LE(trace_update.x + trace_update.w, c.w);
    }
  }
}

// A display surface that must be locked is locked around the drawing, marked on standard
// output with "<" before and ">" after.
TEST_F(Scope, SurfaceThatMustBeLockedIsMarked) {
  ASSERT_NO_FATAL_FAILURE(make_screen_need_locking());
  std::vector<Uint8> bytes = ramp_buffer();
  ::testing::internal::CaptureStdout();
  trace(bytes);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "<>");
  EXPECT_EQ(sweep_x, sweep_start_x + 252 * 383u);
  const Surface shown = shown_copy(screen);
  ASSERT_TRUE(shown) << SDL_GetError();
  EXPECT_FALSE(same_pixels(shown.get(), __scope)) << "the trace did not reach the pixels";

  make_scope(258, 258, 1);
  ::testing::internal::CaptureStdout();
  trace(bytes);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no marks otherwise";
}

} // namespace
