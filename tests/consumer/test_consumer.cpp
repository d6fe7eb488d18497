// The library as users get it: installs this build into a fresh prefix with
// `cmake --install`, builds small C programs against the installed files only (through
// pkg-config and through CMake's find_package) and runs them against the private sound
// server, recording a ramp.  Also builds and runs the README's example.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include <gtest/gtest.h>

#include "pulse_server.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using sonvel_test::Feeder;
using sonvel_test::PulseServer;

namespace {

struct Outcome {
  int status = -1; // exit status, or -1 when the command did not end normally
  std::string output;
};

// Runs a shell command, standard error merged into the output.
Outcome shell(const std::string &command) {
  Outcome r;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    r.output = "popen failed for: " + command;
    return r;
  }
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
    r.output.append(chunk, n);
  const int w = pclose(p);
  if (w != -1 && WIFEXITED(w)) r.status = WEXITSTATUS(w);
  return r;
}

std::string shell_word(const std::string &s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> words(const std::string &s) {
  std::istringstream in(s);
  return std::vector<std::string>(std::istream_iterator<std::string>(in), {});
}

// A fresh install of this build, shared by every test of the program.
class Installed : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/sonvel-consumer-XXXXXX";
    if (!mkdtemp(pattern)) {
      install_error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    prefix_ = dir_ / "prefix";
    Outcome r = shell(shell_word(SONVEL_CMAKE) + " --install " + shell_word(SONVEL_BUILD_DIR) +
                      " --prefix " + shell_word(prefix_.string()));
    if (r.status != 0) install_error_ = "cmake --install failed:\n" + r.output;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  void SetUp() override {
    if (std::string(SONVEL_SANITIZE).size())
      GTEST_SKIP() << "built with -fsanitize=" SONVEL_SANITIZE
                      "; plain consumers cannot load it, they are tested in the plain build";
    ASSERT_TRUE(install_error_.empty()) << install_error_;
  }

  static fs::path lib_dir() { return prefix_ / SONVEL_INSTALL_LIBDIR; }

  // The environment a pkg-config user sets for an install outside the default paths.
  static std::string pkg_env() {
    std::string path = (lib_dir() / "pkgconfig").string();
    if (const char *old = getenv("PKG_CONFIG_PATH"); old && *old) path += std::string(":") + old;
    return "PKG_CONFIG_PATH=" + shell_word(path) + " ";
  }

  static Outcome pkg_config(const std::string &args) {
    return shell(pkg_env() + "pkg-config " + args + " SDL_sonvel");
  }

  // Builds one C source into dir_/name the way the README says, with cc and pkg-config.
  static Outcome build_with_pkg_config(const std::string &source, const std::string &name) {
    return shell(pkg_env() + "sh -c " +
                 shell_word("cc -Wall -Wextra -Werror " + shell_word(source) + " -o " +
                            shell_word((dir_ / name).string()) +
                            " $(pkg-config --cflags --libs SDL_sonvel)"));
  }

  // Runs a program built against the install, finding the library there.
  static Outcome run_installed(const fs::path &program, const std::string &args) {
    return shell("LD_LIBRARY_PATH=" + shell_word(lib_dir().string()) + " " +
                 shell_word(program.string()) + " " + args);
  }

  static fs::path dir_, prefix_;
  static std::string install_error_;
};

fs::path Installed::dir_, Installed::prefix_;
std::string Installed::install_error_;

// A private sound server fed with a counting ramp at real-time pace, for the recording
// tests.
class RecordingFromServer : public Installed {
protected:
  void SetUp() override {
    Installed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(server_.start()) << server_.error();
    feeder_ = std::make_unique<Feeder>(server_, Feeder::ramp(server_.options()));
    feeder_->start();
  }
  void TearDown() override {
    if (feeder_) feeder_->stop();
  }

  PulseServer server_;
  std::unique_ptr<Feeder> feeder_;
};

TEST_F(Installed, LaysTheFilesOutAsAnAddOn) {
  std::vector<fs::path> expected = {
      lib_dir() / "libSDL_sonvel.so",
      lib_dir() / "libSDL_sonvel.so.0",
      lib_dir() / ("libSDL_sonvel.so." SONVEL_VERSION),
      prefix_ / SONVEL_INSTALL_INCLUDEDIR / "SDL" / "SDL_sonvel.h",
      lib_dir() / "pkgconfig" / "SDL_sonvel.pc",
      lib_dir() / "cmake" / "SDL_sonvel" / "SDL_sonvelConfig.cmake",
      lib_dir() / "cmake" / "SDL_sonvel" / "SDL_sonvelConfigVersion.cmake",
  };
  if (SONVEL_HAS_SCOPE) expected.push_back(prefix_ / SONVEL_INSTALL_BINDIR / "Vizmora");
  for (const fs::path &p : expected)
    EXPECT_TRUE(fs::exists(p)) << p << " is not installed";

  // Programs link the unversioned name and load the SONAME.
  EXPECT_TRUE(fs::is_symlink(lib_dir() / "libSDL_sonvel.so"));
  Outcome soname = shell("readelf -d " + shell_word((lib_dir() / "libSDL_sonvel.so").string()));
  ASSERT_EQ(soname.status, 0) << soname.output;
  EXPECT_NE(soname.output.find("Library soname: [libSDL_sonvel.so.0]"), std::string::npos)
      << soname.output;

  if (SONVEL_HAS_SCOPE) {
    // The installed scope loads the installed library, with no LD_LIBRARY_PATH.
    Outcome deps =
        shell("ldd " + shell_word((prefix_ / SONVEL_INSTALL_BINDIR / "Vizmora").string()));
    ASSERT_EQ(deps.status, 0) << deps.output;
    std::istringstream lines(deps.output);
    std::string name, arrow, path;
    while (lines >> name && name != "libSDL_sonvel.so.0")
      lines.ignore(4096, '\n');
    lines >> arrow >> path;
    EXPECT_EQ(arrow, "=>") << deps.output;
    EXPECT_EQ(fs::weakly_canonical(path), fs::weakly_canonical(lib_dir() / "libSDL_sonvel.so.0"))
        << deps.output;
  }
}

TEST_F(Installed, PkgConfigFileRequiresOnlySdl) {
  Outcome version = pkg_config("--modversion");
  ASSERT_EQ(version.status, 0) << version.output;
  EXPECT_EQ(version.output, SONVEL_VERSION "\n");

  Outcome requires = pkg_config("--print-requires");
  EXPECT_EQ(requires.output, "sdl\n");
  // Only the shared library is installed: nothing is asked for static linking that a
  // machine without ALSA's development files lacks.
  Outcome requires_private = pkg_config("--print-requires-private");
  EXPECT_EQ(requires_private.status, 0) << requires_private.output;
  EXPECT_EQ(requires_private.output, "");

  // Cflags: our header's folder inside the prefix, and SDL's own flags through Requires.
  Outcome cflags = pkg_config("--cflags");
  ASSERT_EQ(cflags.status, 0) << cflags.output;
  std::set<std::string> include_dirs;
  for (const std::string &w : words(cflags.output))
    if (w.rfind("-I", 0) == 0) include_dirs.insert(fs::weakly_canonical(w.substr(2)).string());
  const fs::path header_dir = prefix_ / SONVEL_INSTALL_INCLUDEDIR / "SDL";
  EXPECT_TRUE(include_dirs.count(fs::weakly_canonical(header_dir).string())) << cflags.output;
  Outcome sdl_cflags = shell("pkg-config --cflags sdl");
  for (const std::string &w : words(sdl_cflags.output))
    EXPECT_NE(cflags.output.find(w), std::string::npos) << w << " missing in " << cflags.output;

  // Libs: the library and SDL; ALSA is the library's own business.
  const std::vector<std::string> libs = words(pkg_config("--libs").output);
  const std::vector<std::string> static_libs = words(pkg_config("--static --libs").output);
  auto has = [](const std::vector<std::string> &v, const std::string &w) {
    return std::find(v.begin(), v.end(), w) != v.end();
  };
  EXPECT_TRUE(has(libs, "-lSDL_sonvel"));
  EXPECT_TRUE(has(libs, "-lSDL"));
  EXPECT_FALSE(has(libs, "-lasound"));
  // Statically, ALSA only where SDL's own file asks for it (the classic SDL 1.2 does).
  const std::vector<std::string> sdl_static = words(shell("pkg-config --static --libs sdl").output);
  EXPECT_EQ(has(static_libs, "-lasound"), has(sdl_static, "-lasound"));
}

TEST_F(Installed, PkgConfigNeedsNoOtherFileThanSdls) {
  // A machine with SDL's development files and ours, and no other .pc file (no ALSA's):
  // the README's line still gives its flags.  pkg-config sees our folder and one holding
  // only SDL's file.
  const fs::path only = dir_ / "pc-sdl-only";
  fs::create_directories(only);
  Outcome sdl_dir = shell("pkg-config --variable=pcfiledir sdl");
  ASSERT_EQ(sdl_dir.status, 0) << sdl_dir.output;
  const std::string sdl_pc_dir = sdl_dir.output.substr(0, sdl_dir.output.find('\n'));
  std::error_code ignored;
  fs::create_symlink(fs::path(sdl_pc_dir) / "sdl.pc", only / "sdl.pc", ignored);
  const std::string dirs = (lib_dir() / "pkgconfig").string() + ":" + only.string();
  Outcome flags = shell("PKG_CONFIG_LIBDIR=" + shell_word(dirs) +
                        " PKG_CONFIG_PATH= pkg-config --cflags --libs SDL_sonvel");
  EXPECT_EQ(flags.status, 0) << flags.output;
  EXPECT_NE(flags.output.find("-lSDL_sonvel"), std::string::npos) << flags.output;
}

TEST_F(Installed, PackageVersionFileRefusesAnotherMajorVersion) {
  // A project asking for a later major version must not get this one.
  const fs::path project = dir_ / "wants-next-major";
  fs::create_directories(project);
  std::ofstream(project / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.16)\nproject(p LANGUAGES C)\n"
         "find_package(SDL_sonvel 99 QUIET)\n"
         "if(SDL_sonvel_FOUND)\n  message(FATAL_ERROR \"found an incompatible version\")\nendif()\n"
         "find_package(SDL_sonvel " SONVEL_VERSION " REQUIRED)\n";
  Outcome r = shell(shell_word(SONVEL_CMAKE) + " -S " + shell_word(project.string()) + " -B " +
                    shell_word((project / "build").string()) +
                    " -DCMAKE_PREFIX_PATH=" + shell_word(prefix_.string()));
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(RecordingFromServer, ProgramBuiltWithPkgConfigRecordsTheRamp) {
  Outcome build = build_with_pkg_config(SONVEL_CONSUMER_DIR "/record_ramp.c", "ramp_pkg_config");
  ASSERT_EQ(build.status, 0) << build.output;
  Outcome r = run_installed(dir_ / "ramp_pkg_config", "8820");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("samples of a ramp"), std::string::npos) << r.output;
}

TEST_F(RecordingFromServer, ProgramBuiltWithTheCMakePackageRecordsTheRamp) {
  const fs::path build_dir = dir_ / "cmake-project";
  Outcome configure =
      shell(shell_word(SONVEL_CMAKE) + " -S " + shell_word(SONVEL_CONSUMER_DIR "/cmake-project") +
            " -B " + shell_word(build_dir.string()) + " -G " + shell_word(SONVEL_GENERATOR) +
            " -DCMAKE_PREFIX_PATH=" + shell_word(prefix_.string()) +
            " -DCMAKE_C_FLAGS='-Wall -Wextra -Werror'");
  ASSERT_EQ(configure.status, 0) << configure.output;
  Outcome build = shell(shell_word(SONVEL_CMAKE) + " --build " + shell_word(build_dir.string()));
  ASSERT_EQ(build.status, 0) << build.output;
  // CMake's build tree finds the imported library by itself: no LD_LIBRARY_PATH.
  Outcome r = shell(shell_word((build_dir / "record_ramp").string()) + " 8820");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("samples of a ramp"), std::string::npos) << r.output;
}

uint32_t le(const std::string &s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

TEST_F(RecordingFromServer, ReadmeExampleWritesAWavFileOfTheRamp) {
  const std::string example = read_file(SONVEL_CONSUMER_DIR "/record_wav.c");
  const std::string readme = read_file(SONVEL_SOURCE_DIR "/README.md");
  ASSERT_FALSE(example.empty());
  EXPECT_NE(readme.find("```c\n" + example + "```\n"), std::string::npos)
      << "README.md does not show tests/consumer/record_wav.c as it is";

  Outcome build = build_with_pkg_config(SONVEL_CONSUMER_DIR "/record_wav.c", "record_wav");
  ASSERT_EQ(build.status, 0) << build.output;
  const fs::path wav = dir_ / "ramp.wav";
  Outcome r = run_installed(dir_ / "record_wav", shell_word(wav.string()) + " 1");
  ASSERT_EQ(r.status, 0) << r.output;

  const std::string w = read_file(wav);
  ASSERT_GE(w.size(), 44u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(le(w, 4, 4), w.size() - 8);
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le(w, 16, 4), 16u);    // format chunk size
  EXPECT_EQ(le(w, 20, 2), 1u);     // PCM
  EXPECT_EQ(le(w, 22, 2), 1u);     // channels
  EXPECT_EQ(le(w, 24, 4), 44100u); // rate
  EXPECT_EQ(le(w, 28, 4), 88200u); // bytes per second
  EXPECT_EQ(le(w, 32, 2), 2u);     // block alignment
  EXPECT_EQ(le(w, 34, 2), 16u);    // bits
  EXPECT_EQ(w.substr(36, 4), "data");
  const uint32_t data = le(w, 40, 4);
  ASSERT_EQ(data, w.size() - 44);
  ASSERT_EQ(data % 2, 0u);
  // At least one whole buffer, and every sample one more than the one before.
  ASSERT_GE(data, 2048u) << r.output;
  for (size_t i = 46; i + 1 < w.size(); i += 2) {
    const uint16_t prev = static_cast<uint16_t>(le(w, i - 2, 2));
    const uint16_t s = static_cast<uint16_t>(le(w, i, 2));
    ASSERT_EQ(s, static_cast<uint16_t>(prev + 1)) << "at sample " << (i - 44) / 2;
  }
}

} // namespace
