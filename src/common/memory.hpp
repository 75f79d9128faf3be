// The machine's physical memory, against which sizes a caller picks are
// checked before anything is allocated: a request larger than the machine
// would otherwise fail deep inside an allocation or swap for hours.
#pragma once

#include <cstdint>

namespace ostrel::common {

// Bytes of physical memory, or the process's address-space or data limit
// when lower; the largest count when the system cannot say.
std::uint64_t physical_memory_bytes();

}  // namespace ostrel::common
