/*
 * Expands the shared target list into a static table, so the returned span stays valid after the
 * call.
 */
#include <array>

#include "targets.hpp"

namespace morvalen::fuzz {

std::span<const NamedTarget> AllTargets() {
#define MORVALEN_NAMED_FUZZ_TARGET(function, name) NamedTarget{#name, function},
    static constexpr std::array targets{MORVALEN_FUZZ_TARGETS(MORVALEN_NAMED_FUZZ_TARGET)};
#undef MORVALEN_NAMED_FUZZ_TARGET
    return targets;
}

}  // namespace morvalen::fuzz
