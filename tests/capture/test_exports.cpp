// The shared object exports the public calls and nothing else of ours: read its dynamic
// symbol table and compare.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Names defined and visible in the dynamic symbol table of an ELF64 shared object.
std::set<std::string> exported_names(const std::string &path, std::string &problem) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A file that cannot be opened leaves the image empty, which the size test below
  // reports.
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr) || memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS64) {
    problem = "not an ELF64 file: " + path;
    return names;
  }
  auto header = reinterpret_cast<const Elf64_Ehdr *>(image.data());
  if (header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > image.size()) {
    problem = "section table out of the file";
    return names;
  }
  auto sections = reinterpret_cast<const Elf64_Shdr *>(image.data() + header->e_shoff);
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr &symtab = sections[i];
    // The dynamic table is the one the loader resolves against, and unlike the full symbol table
    // it survives stripping.
    if (symtab.sh_type != SHT_DYNSYM) continue;
    // For a symbol table section, sh_link is the index of the section holding its names, so it is
    // checked before it indexes the array.
    if (symtab.sh_link >= header->e_shnum) {
      problem = "bad string table index";
      return names;
    }
    const Elf64_Shdr &strtab = sections[symtab.sh_link];
    if (symtab.sh_offset + symtab.sh_size > image.size() ||
        strtab.sh_offset + strtab.sh_size > image.size()) {
      problem = "symbol table out of the file";
      return names;
    }
    auto symbols = reinterpret_cast<const Elf64_Sym *>(image.data() + symtab.sh_offset);
    for (size_t k = 0; k < symtab.sh_size / sizeof(Elf64_Sym); ++k) {
      const Elf64_Sym &s = symbols[k];
      const int binding = ELF64_ST_BIND(s.st_info);
      // Undefined entries are imports from other libraries, such as SDL's own calls; entry 0, the
      // reserved null symbol, drops out here too.
      if (s.st_shndx == SHN_UNDEF || s.st_name == 0 || s.st_name >= strtab.sh_size) continue;
      if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
      if (ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT) continue;
      names.insert(image.data() + strtab.sh_offset + s.st_name);
    }
  }
  return names;
}

TEST(Exports, ExactlyThePublicCalls) {
  std::string problem;
  std::set<std::string> names = exported_names(SONVEL_LIBRARY_PATH, problem);
  // Checked first, so an unreadable library fails with its cause rather than as a list of missing
  // names.
  ASSERT_TRUE(problem.empty()) << problem;
  const std::set<std::string> expected = {
      "SDL_InitSonvel", "SDL_QuitSonvel", "SDL_OpenSonvel", "SDL_PauseSonvel",
      "SDL_CloseSonvel", "SDL_GetSonvelStatus", "SDL_LockSonvel", "SDL_UnlockSonvel",
      "AudioSpecValid", "AudioSpecSize",
      "AudioSpecTicks", "null_init", "null_quit"};
  // Equality works both ways: a helper that leaks out fails the test just as a lost public call
  // does, so a new export must also be added to the list.
  EXPECT_EQ(names, expected);
}

} // namespace
