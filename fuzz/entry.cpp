// The libFuzzer entry of one target; FUZZ_TARGET names it at build time.
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morvalen::fuzz::FUZZ_TARGET(data, size);
}
