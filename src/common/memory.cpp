#include "common/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace ostrel::common {

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  std::uint64_t bytes = 0;
  if (pages <= 0 || page <= 0 ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes))
    bytes = UINT64_MAX;
  // A process limited below the machine (ulimit -v, a container's data
  // limit) fails its allocations at the limit: that is its memory.
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      bytes = std::min<std::uint64_t>(bytes, static_cast<std::uint64_t>(limit.rlim_cur));
  }
  return bytes;
}

bool fits_in_memory(std::uint64_t count, std::uint64_t bytes_each) {
  std::uint64_t bytes = 0;
  return !__builtin_mul_overflow(count, bytes_each, &bytes) && bytes <= physical_memory_bytes();
}

}  // namespace ostrel::common
