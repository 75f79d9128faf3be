/*
 * Expands the registry list into one static table of rows, each pointing at that entry's weak
 * hook.
 */
#include "py/runtime/registry.hpp"

namespace ostrel::py {

std::span<const RegistryRow> registry_rows() {
#define OSTREL_PY_ROW_FN_(n) RegistryRow{#n, &hooks::function_##n, nullptr, false},
#define OSTREL_PY_ROW_CLS_(n) RegistryRow{#n, nullptr, &hooks::class_##n, true},
  static const RegistryRow rows[] = {OSTREL_PY_REGISTRY(OSTREL_PY_ROW_FN_, OSTREL_PY_ROW_CLS_)};
#undef OSTREL_PY_ROW_FN_
#undef OSTREL_PY_ROW_CLS_
  // Adding or removing a registry entry must change this count too.
  static_assert(sizeof(rows) / sizeof(rows[0]) == 224);
  return rows;
}

}  // namespace ostrel::py
