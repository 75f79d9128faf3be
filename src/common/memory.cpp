#include "common/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/size_math.hpp"

namespace ostrel::common {

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  std::uint64_t bytes = pages <= 0 || page <= 0
                            ? UINT64_MAX
                            : saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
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
  const std::optional<std::uint64_t> bytes = checked_mul(count, bytes_each);
  return bytes && *bytes <= physical_memory_bytes();
}

}  // namespace ostrel::common
