/*
 * Checks is_executable_for_this_machine against real programs of the machine that runs the tests,
 * and against copies of /bin/true with one ELF header field changed, so each refusal traces to
 * that one field.
 */
#include "update/executable_format.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/sandbox.h"

namespace nimbrel {
namespace {

// A small program of this machine, changed in its header.
std::string with_header(const std::function<void(Elf64_Ehdr&)>& change) {
  // Assumes a 64-bit ELF file at least one header long; the header is copied out and back with
  // memcpy rather than cast in place, so the string's buffer needs no alignment.
  std::string file = testing::read_file("/bin/true");
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  change(header);
  std::memcpy(file.data(), &header, sizeof header);
  return file;
}

TEST(ExecutableFormat, AcceptsProgramsOfThisMachine) {
  EXPECT_TRUE(is_executable_for_this_machine(testing::read_file("/proc/self/exe")));
  EXPECT_TRUE(is_executable_for_this_machine(testing::read_file("/bin/true")));
  // Position-dependent executables too.
  EXPECT_TRUE(is_executable_for_this_machine(with_header([](Elf64_Ehdr& h) { h.e_type = ET_EXEC; })));
}

TEST(ExecutableFormat, RefusesEverythingElse) {
  struct Case {
    const char* what;
    std::string file;
  };
  // The cut-short case is one byte under the header size, the longest file that still cannot hold
  // a whole header.
  const Case cases[] = {
      {"a text file", "#!/bin/sh\necho this is not a program\n"},
      {"empty", ""},
      {"the header cut short", testing::read_file("/bin/true").substr(0, sizeof(Elf64_Ehdr) - 1)},
      {"no ELF magic", with_header([](Elf64_Ehdr& h) { h.e_ident[EI_MAG1] = 'X'; })},
      {"32-bit", with_header([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; })},
      {"big-endian", with_header([](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; })},
      {"unknown ELF version", with_header([](Elf64_Ehdr& h) { h.e_ident[EI_VERSION] = EV_NONE; })},
      {"another processor", with_header([](Elf64_Ehdr& h) {
         // Swapping between x86-64 and AArch64 gives a processor other than this one, whichever of
         // the two runs the test.
         h.e_machine = h.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
       })},
      {"an object file", with_header([](Elf64_Ehdr& h) { h.e_type = ET_REL; })},
      {"a core dump", with_header([](Elf64_Ehdr& h) { h.e_type = ET_CORE; })},
  };
  for (const auto& c : cases) EXPECT_FALSE(is_executable_for_this_machine(c.file)) << c.what;
}

}  // namespace
}  // namespace nimbrel
