// The machine's memory, against which sizes a caller picks are checked
// before anything is allocated: a request larger than the machine would
// otherwise fail deep inside an allocation or swap for hours.
#pragma once

#include <cstdint>

namespace ostrel::common {

// Bytes of physical memory, or the process's address-space or data limit
// when one is set lower (a process under such a limit can hold no more);
// the largest count when the system cannot say.
std::uint64_t physical_memory_bytes();

// True when `count` items of `bytes_each` bytes fit in physical_memory_bytes()
// (false when the product overflows). A claimed count that fails it is
// refused with "<name> <count> needs more memory than this machine has".
bool fits_in_memory(std::uint64_t count, std::uint64_t bytes_each);

}  // namespace ostrel::common
