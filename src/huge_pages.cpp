#include "huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

void preferHugePages(void* data, std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  if (bytes < (std::size_t{4} << 20)) return;
  char* const begin = static_cast<char*>(data);
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(begin) % kPage;
  const std::size_t skip = misalignment == 0 ? 0 : kPage - misalignment;
  // Only a hint: where huge pages are not to be had, nothing changes.
  madvise(begin + skip, (bytes - skip) / kPage * kPage, MADV_HUGEPAGE);
}
