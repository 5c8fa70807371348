/*
 * Checks the ELF header at the start of a file against this build's processor, the class, byte
 * order, version and type that the program expects.
 */
#include "update/executable_format.h"

#include <elf.h>

#include <cstring>

namespace nimbrel {
namespace {

#if defined(__x86_64__)
// The machine code is fixed when this file is compiled, so a build accepts only packages for its
// own processor.
constexpr Elf64_Half kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kThisMachine = EM_AARCH64;
#else
#error "no ELF machine for this processor"
#endif

}  // namespace

bool is_executable_for_this_machine(std::string_view file) {
  Elf64_Ehdr header;
  // A file shorter than the 64-bit header is refused. Copying the header out avoids reading fields
  // from an unaligned buffer.
  if (file.size() < sizeof header) return false;
  std::memcpy(&header, file.data(), sizeof header);
  // Little-endian fields: both processors above are little-endian.
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_ident[EI_VERSION] == EV_CURRENT &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN) && header.e_machine == kThisMachine;
}

}  // namespace nimbrel
