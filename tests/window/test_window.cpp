// Vizmora as a real window: under a private Xvfb, recording a known tone from the private
// sound server, driven by real key and resize events through xdotool, and checked on the
// pixels of screenshots.
// VIZMORA_COMMAND, when set, is the command that starts the scope instead of the Linux
// build (words split at spaces): `wine Vizmora.exe` for the Windows build, which reaches the
// server through PULSE_SERVER.  VIZMORA_SHOT_DIR, when set, keeps the screenshots that show
// what the cases checked there, as PNG files.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pulse_server.h"
#include "scope_draw.h"
#include "sdl_flavour.h"
#include "x_session.h"

using namespace std::chrono_literals;
using sonvel_test::Child;
using sonvel_test::Feeder;
using sonvel_test::installed;
using sonvel_test::NoSoundDevice;
using sonvel_test::PulseServer;
using sonvel_test::read_file;
using sonvel_test::XServer;

namespace {

using Clock = std::chrono::steady_clock;

// Bound on one helper command (xdotool, import), in seconds.
constexpr int helper_seconds = 10;

std::string output_of(const std::string &command) {
  return sonvel_test::output_of(command, helper_seconds);
}

struct Image {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  struct Px {
    int r, g, b;
  };
  Px at(int x, int y) const {
    const size_t i = 3 * (static_cast<size_t>(y) * w + x);
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// A binary PPM (P6, maxval 255) as ImageMagick writes it.
Image parse_ppm(const std::string &data) {
  Image img;
  std::istringstream in(data);
  std::string magic;
  int maxval = 0;
  in >> magic >> img.w >> img.h >> maxval;
  if (magic != "P6" || maxval != 255 || img.w <= 0 || img.h <= 0) return Image{};
  in.get();
  img.rgb.resize(3 * static_cast<size_t>(img.w) * img.h);
  in.read(reinterpret_cast<char *>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
  if (in.gcount() != static_cast<std::streamsize>(img.rgb.size())) return Image{};
  return img;
}

bool near(int a, int b, int tolerance = 10) { return std::abs(a - b) <= tolerance; }

bool is_trace(Image::Px p) {
  return near(p.r, trace_colour.r, 12) && near(p.g, trace_colour.g, 12) &&
         near(p.b, trace_colour.b, 12);
}

// The grid as draw_grid paints it on a black 565 surface of the given size, in 8-bit RGB.
Image reference_grid(int w, int h, int margin) {
  Image img;
  img.w = w;
  img.h = h;
  img.rgb.resize(3 * static_cast<size_t>(w) * h);
  SDL_Surface *s = SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 16, 0xF800, 0x07E0, 0x001F, 0);
  if (!s) return Image{};
  const int saved = border;
  border = margin;
  draw_grid(s);
  border = saved;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Uint16 p;
      std::memcpy(&p, static_cast<Uint8 *>(s->pixels) + y * s->pitch + 2 * x, 2);
      Uint8 r, g, b;
      SDL_GetRGB(p, s->format, &r, &g, &b);
      const size_t i = 3 * (static_cast<size_t>(y) * w + x);
      img.rgb[i] = r;
      img.rgb[i + 1] = g;
      img.rgb[i + 2] = b;
    }
  SDL_FreeSurface(s);
  return img;
}

// Pixels of rows outside [band_top, band_bottom] (where the tone's trace may be) that differ
// from the reference grid.
int grid_mismatches(const Image &shot, const Image &ref, int band_top, int band_bottom) {
  if (shot.w != ref.w || shot.h != ref.h) return shot.w * shot.h + 1;
  int bad = 0;
  for (int y = 0; y < shot.h; ++y) {
    if (y >= band_top && y <= band_bottom) continue;
    for (int x = 0; x < shot.w; ++x) {
      const Image::Px a = shot.at(x, y), b = ref.at(x, y);
      if (!near(a.r, b.r) || !near(a.g, b.g) || !near(a.b, b.b)) ++bad;
    }
  }
  return bad;
}

bool is_black(Image::Px p) { return near(p.r, 0) && near(p.g, 0) && near(p.b, 0); }

struct Box {
  int left, top, right, bottom; // inclusive; right < left when there is nothing
};

// The smallest box holding every pixel that is not black.
Box lit_box(const Image &img) {
  Box box{img.w, img.h, -1, -1};
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x)
      if (!is_black(img.at(x, y))) {
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x);
        box.bottom = std::max(box.bottom, y);
      }
  return box;
}

// The w x h part of img whose top left corner is at (x, y); empty if it does not fit.
Image crop(const Image &img, int x, int y, int w, int h) {
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > img.w || y + h > img.h) return Image{};
  Image part;
  part.w = w;
  part.h = h;
  part.rgb.resize(3 * static_cast<size_t>(w) * h);
  for (int row = 0; row < h; ++row)
    std::memcpy(&part.rgb[3 * static_cast<size_t>(row) * w],
                &img.rgb[3 * (static_cast<size_t>(y + row) * img.w + x)],
                3 * static_cast<size_t>(w));
  return part;
}

// The tone fed to the server: a sine at half scale, so the trace stays within the rows
// h/4 .. 3h/4; slow enough that one sweep shows a few periods of it.
constexpr double tone_hz = 4.0, tone_amplitude = 0.5;

struct Band {
  int top, bottom;
};
Band tone_band(int h) {
  const int top = sample_to_row(h, 0, -16384), bottom = sample_to_row(h, 0, 16383);
  return {top - 3, bottom + 3};
}

class Window : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    for (const char *program : {"Xvfb", "xdotool", "import"})
      if (!installed(program)) skip_ = std::string(program) + " is not installed";
    if (skip_.empty() && !PulseServer::installed()) skip_ = "pulseaudio is not installed";
    if (!skip_.empty()) return;
    char tmpl[] = "/tmp/vizmora-window.XXXXXX";
    if (!mkdtemp(tmpl)) {
      skip_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    x_ = new XServer;
    if (!x_->start(dir_)) {
      failure_ = "Xvfb did not report a display within 10 s";
      return;
    }
  }

  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  // Starts the private server with the tone, then the scope, and finds its window.
  void start_scope_with_tone() {
    ASSERT_TRUE(server_.start()) << server_.error();
    feeder_ =
        std::make_unique<Feeder>(server_, Feeder::sine(server_.options(), tone_hz, tone_amplitude));
    feeder_->start();
    start_scope(server_.client_environment());
    wid_ = sonvel_test::find_window("^Vizmora$", helper_seconds);
    ASSERT_FALSE(wid_.empty()) << "no Vizmora window within 10 s; stderr:\n" << stderr_text();
  }

  // The scope's command line: VIZMORA_COMMAND's words, or the Linux build.
  static std::vector<std::string> scope_command() {
    const char *command = std::getenv("VIZMORA_COMMAND");
    if (!command || !*command) return {VIZMORA_PROGRAM};
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string word; in >> word;)
      words.push_back(word);
    return words;
  }

  // `env` ("NAME=value") reaches the scope beside what this process has: the server's
  // address for a scope that talks to it directly rather than through ALSA.
  void start_scope(std::vector<std::string> env) {
    // In sanitizer builds the scope's leak report would be made of the window system's
    // libraries (SDL2, D-Bus, X modules unloaded at exit), which no suppression can name;
    // our own heap is checked by the drawing and shutdown tests.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
    env.push_back("ASAN_OPTIONS=" + options);
    scope_ = std::make_unique<Child>(scope_command(), dir_ + "/scope.out", dir_ + "/scope.err", -1,
                                     env);
    ASSERT_TRUE(scope_->started());
  }

  // The scope's standard error, with the Windows C runtime's line ends (\r\n) taken back to
  // \n.
  std::string stderr_text() const {
    std::string text = read_file(dir_ + "/scope.err");
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  }

  // Keeps the last screenshot as NAME.png in VIZMORA_SHOT_DIR, when that is set.
  void keep_shot(const std::string &name) {
    const char *keep = std::getenv("VIZMORA_SHOT_DIR");
    if (!keep || !*keep) return;
    const std::string png = std::string(keep) + "/" + name + ".png";
    output_of("convert " + dir_ + "/shot.ppm " + png);
    std::printf("screenshot kept: %s\n", png.c_str());
  }

  // The scope's window, or with "root" the whole X screen.
  Image shot(const std::string &window = "") {
    const std::string path = dir_ + "/shot.ppm";
    std::remove(path.c_str());
    output_of("import -window " + (window.empty() ? wid_ : window) + " -depth 8 " + path);
    return parse_ppm(read_file(path));
  }

  // Sends keys with XTEST to the focused window, as a keyboard would.
  void key(const std::string &keys) {
    output_of("xdotool windowfocus --sync " + wid_);
    output_of("xdotool key " + keys);
  }

  // Alt held down, Enter pressed and released, then Alt let go, as a slow hand does it.
  void alt_enter() {
    output_of("xdotool windowfocus --sync " + wid_);
    output_of("xdotool keydown Alt_L");
    output_of("xdotool key Return");
    std::this_thread::sleep_for(300ms);
    output_of("xdotool keyup Alt_L");
  }

  using Size = sonvel_test::WindowSize;
  Size geometry() { return sonvel_test::window_size(wid_, helper_seconds); }

  // Under Xvfb the X screen keeps its size in full screen.  The scope's window then becomes
  // 640x480 (SDL on X11), or covers the whole 1024x768 screen with the picture in its middle
  // (Wine, which cannot change the mode either).
  bool full_screen() {
    const Size s = geometry();
    return s == Size{640, 480} || s == Size{1024, 768};
  }

  // The number of pixel columns of the window that change over `span`: about as many as the
  // trace's end moves across (it draws into grid the last wipe left), or the whole width when
  // it restarts at the left margin.  -1 without a screenshot.
  int columns_moved(std::chrono::milliseconds span = 600ms) {
    const Image before = shot();
    std::this_thread::sleep_for(span);
    return columns_changed(before, shot());
  }
  static int columns_changed(const Image &a, const Image &b) {
    if (a.w == 0 || a.w != b.w || a.h != b.h) return -1;
    int changed = 0;
    for (int x = 0; x < a.w; ++x)
      for (int y = 0; y < a.h; ++y) {
        const Image::Px p = a.at(x, y), q = b.at(x, y);
        if (p.r != q.r || p.g != q.g || p.b != q.b) {
          ++changed;
          break;
        }
      }
    return changed;
  }

  // Polls until `ok` holds, for at most `bound`.
  static bool eventually(const std::function<bool()> &ok, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      if (ok()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return ok();
  }

  // Waits until a screenshot shows the grid of a w x h surface with the given margin, outside
  // the tone's band: after a resize that takes up to one sweep of the trace.
  ::testing::AssertionResult shows_grid(int w, int h, int margin) {
    const Image ref = reference_grid(w, h, margin);
    const Band band = tone_band(h);
    int bad = -1;
    Image last;
    const bool ok = eventually(
        [&] {
          last = shot();
          bad = grid_mismatches(last, ref, band.top, band.bottom);
          return bad == 0;
        },
        4s);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " pixels off the " << w << "x" << h
                                         << " grid (screenshot " << last.w << "x" << last.h << ")";
  }

  // Like shows_grid, but for what the whole X screen shows: the grid of a w x h surface
  // somewhere on it and black everywhere else.  Full screen is made differently by different
  // SDL builds (the titled window itself made 640x480, or a window of its own covering the
  // screen with the picture centred in it), so the picture is found where it lies.
  ::testing::AssertionResult screen_shows_grid(int w, int h, int margin) {
    const Image ref = reference_grid(w, h, margin);
    const Box ref_box = lit_box(ref);
    const Band band = tone_band(h);
    std::string why;
    const bool ok = eventually(
        [&] {
          const Image screen = shot("root");
          if (screen.w == 0) {
            why = "no screenshot of the screen";
            return false;
          }
          const Box box = lit_box(screen);
          // The trace stays within the grid's box, so only the grid decides the lit box.
          if (box.right - box.left != ref_box.right - ref_box.left ||
              box.bottom - box.top != ref_box.bottom - ref_box.top) {
            why = "lit part of the screen is " + std::to_string(box.right - box.left + 1) + "x" +
                  std::to_string(box.bottom - box.top + 1) + " at " + std::to_string(box.left) +
                  "," + std::to_string(box.top) + ", the grid's is " +
                  std::to_string(ref_box.right - ref_box.left + 1) + "x" +
                  std::to_string(ref_box.bottom - ref_box.top + 1);
            return false;
          }
          const int x = box.left - ref_box.left, y = box.top - ref_box.top;
          const int bad = grid_mismatches(crop(screen, x, y, w, h), ref, band.top, band.bottom);
          why = std::to_string(bad) + " pixels off the grid at " + std::to_string(x) + "," +
                std::to_string(y);
          return bad == 0;
        },
        4s);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the screen does not show the " << w << "x" << h << " grid alone: " << why;
  }

  // Escape, then the shutdown lines and exit code 0.
  void quit_with_escape() {
    key("Escape");
    const int rc = scope_->wait_exit(10s);
    EXPECT_EQ(rc, 0) << stderr_text();
    const std::string err = stderr_text();
    const size_t at = err.find("ESC pressed, quitting\n");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.substr(at), sonvel_test::scope_shutdown_lines);
  }

  static std::string skip_, failure_, dir_;
  static XServer *x_;
  PulseServer server_;
  std::unique_ptr<Feeder> feeder_;
  std::unique_ptr<Child> scope_;
  std::string wid_;
};

std::string Window::skip_, Window::failure_, Window::dir_;
XServer *Window::x_ = nullptr;

TEST_F(Window, FirstWindowShowsTheGridAndTheTone) {
  start_scope_with_tone();
  EXPECT_EQ(geometry(), (Size{258, 258}));
  EXPECT_TRUE(shows_grid(258, 258, 1));

  // The trace in its colour, within the tone's band, reaching near both of its peaks once a
  // sweep has gone by.
  const Band band = tone_band(258);
  int top = 258, bottom = -1, count = 0, outside = 0;
  eventually(
      [&] {
        const Image img = shot();
        top = 258, bottom = -1, count = 0, outside = 0;
        for (int y = 0; y < img.h; ++y)
          for (int x = 0; x < img.w; ++x)
            if (is_trace(img.at(x, y))) {
              ++count;
              top = std::min(top, y);
              bottom = std::max(bottom, y);
              if (y < band.top || y > band.bottom) ++outside;
            }
        return count > 100 && top <= band.top + 10 && bottom >= band.bottom - 10;
      },
      4s);
  EXPECT_GT(count, 100) << "trace pixels";
  EXPECT_EQ(outside, 0) << "trace pixels outside rows " << band.top << ".." << band.bottom;
  EXPECT_LE(top, band.top + 10);
  EXPECT_GE(bottom, band.bottom - 10);
  keep_shot("first-window-trace");

  // Live: the next screenshot differs from that one (the trace moved on, or restarted).
  const Image first = shot();
  std::this_thread::sleep_for(300ms);
  const Image later = shot();
  keep_shot("first-window-300ms-later");
  EXPECT_GT(columns_changed(first, later), 0) << "the trace stood still for 300 ms";
  quit_with_escape();
}

TEST_F(Window, ResizeKeepsTheWindowSquare) {
  start_scope_with_tone();
  struct Case {
    int w, h, side;
  };
  const Case cases[] = {{300, 200, 194}, {100, 50, 130}, {400, 400, 386}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    output_of("xdotool windowsize " + wid_ + " " + std::to_string(c.w) + " " + std::to_string(c.h));
    EXPECT_TRUE(eventually(
        [&] {
          return geometry() == Size{c.side, c.side};
        },
        5s))
        << "window is " << geometry().w << "x" << geometry().h;
    EXPECT_TRUE(shows_grid(c.side, c.side, 1));
  }
  quit_with_escape();
}

TEST_F(Window, AltEnterTwiceComesBackToTheWindow) {
  start_scope_with_tone();
  key("Return"); // without Alt: nothing
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(geometry(), (Size{258, 258}));

  // The screen shows the 640x480 picture with the full screen's margin of 16, and nothing
  // else, and it stays so: Wine reports its stretching of the full screen window as a resize,
  // which a scope that took it for the user's answered with ever larger windows.
  alt_enter();
  EXPECT_TRUE(eventually([&] { return full_screen(); }, 5s))
      << "full screen window is " << geometry().w << "x" << geometry().h;
  EXPECT_TRUE(screen_shows_grid(640, 480, 16));
  keep_shot("full-screen");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(full_screen()) << "a second later the window is " << geometry().w << "x"
                             << geometry().h;

  // Back in the window, nothing of the full screen is left on the screen.
  alt_enter();
  EXPECT_TRUE(eventually(
      [&] {
        return geometry() == Size{258, 258};
      },
      5s))
      << "window is " << geometry().w << "x" << geometry().h;
  EXPECT_TRUE(shows_grid(258, 258, 1));
  EXPECT_TRUE(screen_shows_grid(258, 258, 1));
  quit_with_escape();
}

// The arrow keys, checked on how far the trace moves in 0.6 s (about 155 columns at the
// start speed of 258 pixels a second).  However many Left presses, a few Right ones set the
// trace going again; a switch to full screen and back restores the default speed; a long run
// of Right presses saturates the speed without upsetting the program.
TEST_F(Window, SpeedKeysSlowRecoverResetAndSaturate) {
  start_scope_with_tone();
  EXPECT_TRUE(eventually([&] { return columns_moved() > 50; }, 5s)) << "at the start speed";

  // 120 Left presses reach the slowest speed (56 do it from the start speed), where the
  // trace creeps by under a pixel a second; 30 Right ones make that about 10 pixels in 0.6 s.
  // The smaller of two looks, in case the trace restarted at the left margin during one.
  key("--repeat 120 --delay 5 Left");
  key("--repeat 30 --delay 5 Right");
  std::this_thread::sleep_for(300ms);
  const int moved = std::min(columns_moved(), columns_moved());
  EXPECT_GE(moved, 4) << "30 Right presses after 120 Left ones left the trace standing";
  EXPECT_LT(moved, 50) << "the speed keys did nothing";
  std::printf("after 120 Left and 30 Right presses the trace moved %d columns in 0.6 s\n", moved);

  key("--repeat 120 --delay 5 Left");
  alt_enter();
  EXPECT_TRUE(eventually([&] { return full_screen(); }, 5s));
  alt_enter();
  EXPECT_TRUE(eventually([&] { return geometry() == Size{258, 258}; }, 5s));
  EXPECT_GT(columns_moved(), 50) << "the switch did not restore the speed";

  key("--repeat 300 --delay 5 Right");
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(columns_moved(), 0);
  quit_with_escape();
}

// Alt+Enter as xdotool sends it, every key down and up at once: Alt is up again before the
// scope handles the Enter, and each press must still switch.
// Classic SDL 1.2 on X11 now and then keeps Enter (and Alt) marked as held after a chord
// this quick has switched the mode, and then drops the next Enter press as a key already
// down, before the program sees it (about 1 press in 300 on a loaded machine; a hand holds
// its keys long enough that the mark is right).  Under classic SDL a press that switched
// nothing is therefore made once more, and counted.
TEST_F(Window, QuickAltEnterPressesEachSwitch) {
  start_scope_with_tone();
  constexpr int presses = 10;
  const bool may_drop = sonvel_test::classic_sdl();
  int caught = 0, dropped = 0;
  for (int i = 0; i < presses; ++i) {
    const bool to_full_screen = caught % 2 == 0;
    const auto switched = [&] {
      return eventually(
          [&] { return to_full_screen ? full_screen() : geometry() == Size{258, 258}; }, 3s);
    };
    key("alt+Return");
    bool done = switched();
    if (!done && may_drop) {
      ++dropped;
      key("alt+Return");
      done = switched();
    }
    if (done) ++caught;
  }
  EXPECT_EQ(caught, presses) << caught << " of " << presses << " quick Alt+Enter presses switched";
  std::printf("%d of %d quick Alt+Enter presses switched (%d made again after classic SDL "
              "dropped them)\n",
              caught, presses, dropped);
  // An even number of switches: back in the window, with its grid alone on the screen.
  ASSERT_EQ(caught % 2, 0);
  EXPECT_EQ(geometry(), (Size{258, 258}));
  EXPECT_TRUE(shows_grid(258, 258, 1));
  EXPECT_TRUE(screen_shows_grid(258, 258, 1));
  quit_with_escape();
}

// The sound server dies under the running scope and comes back: the trace stands still
// while it is gone and moves again within 2 s of its return, and the scope still quits
// cleanly.  Recording resumes by itself in the capture path; the scope keeps its device open
// throughout.
TEST_F(Window, TraceMovesAgainOnceTheSoundServerIsBack) {
  start_scope_with_tone();
  ASSERT_TRUE(eventually([&] { return columns_moved() > 50; }, 5s)) << "the trace never moved";

  server_.kill_hard();
  feeder_.reset();
  // Long enough for the capture path to meet the dead server and start waiting for it.
  ASSERT_TRUE(eventually([&] { return columns_moved(500ms) == 0; }, 5s))
      << "the trace kept moving with the server dead: a recovery could not be told";
  std::this_thread::sleep_for(1s);
  const Image frozen = shot();
  ASSERT_GT(frozen.w, 0);

  ASSERT_TRUE(server_.restart()) << server_.error();
  feeder_ =
      std::make_unique<Feeder>(server_, Feeder::sine(server_.options(), tone_hz, tone_amplitude));
  feeder_->start();
  const auto back = Clock::now();
  // Watched for longer than the 2 s allowed, so that a late recovery is measured too.
  bool moved = false;
  while (!moved && Clock::now() - back < 10s) {
    moved = columns_changed(frozen, shot()) > 0;
    if (!moved) std::this_thread::sleep_for(50ms);
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count();
  if (moved)
    std::printf("the trace moved again %lld ms after the server was back\n",
                static_cast<long long>(ms));
  EXPECT_TRUE(moved) << "the trace still stands 10 s after the server came back";
  if (moved) {
    EXPECT_LE(ms, 2000) << "the trace took " << ms << " ms to move again";
    EXPECT_TRUE(eventually([&] { return columns_moved() > 50; }, 5s))
        << "the trace moved, but not at its speed";
  }
  quit_with_escape();
}

// With nothing to record from, start-up fails at the open with its message and -1.
TEST_F(Window, NoSoundServerFailsAtOpen) {
  struct Case {
    const char *name;
    bool stopped_server; // else: no sound device at all
  };
  for (const Case c : {Case{"no sound device", false}, Case{"server stopped", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NoSoundDevice> none;
    PulseServer gone;
    if (c.stopped_server) {
      ASSERT_TRUE(gone.start()) << gone.error();
      gone.stop();
    } else {
      none = std::make_unique<NoSoundDevice>();
    }
    start_scope(c.stopped_server ? gone.client_environment()
                                 : std::vector<std::string>{"PULSE_SERVER=unix:" + dir_ +
                                                            "/no-server/native"});
    const int rc = scope_->wait_exit(15s);
    const std::string err = stderr_text();
    EXPECT_EQ(rc, 255) << "main returns -1";
    // The library gives no reason for these; the scope says so, and nothing older left in
    // SDL's error string stands in for one.  The line is the last thing printed.
    const size_t at = err.find("Can't open audio input: ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.substr(at), "Can't open audio input: the capture library gave no reason\n");
  }
}

} // namespace
