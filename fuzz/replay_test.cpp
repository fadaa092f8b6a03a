// Every seed and every input that once crashed a target, replayed through the
// target in the ordinary test build (under the sanitizers of `make test`).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "targets.hpp"

namespace morvalen::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const std::string& target) {
    std::vector<fs::path> inputs;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(MORVALEN_FUZZ_DIR) / kind / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) inputs.push_back(entry.path());
    }
    return inputs;
}

TEST(FuzzInputs, EveryTargetHasSeedsAndReplaysThemAll) {
    for (const auto& target : AllTargets()) {
        const auto inputs = inputsOf(target.name);
        EXPECT_FALSE(inputs.empty()) << target.name << " has no seed corpus";
        for (const auto& path : inputs) {
            SCOPED_TRACE(path.string());
            std::ifstream in(path, std::ios::binary);
            // Through a string stream: g++ 12 at -O2 misreads the iterator constructor (-Wrestrict).
            std::ostringstream read;
            read << in.rdbuf();
            const std::string bytes = read.str();
            EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        }
    }
}

#ifdef MORVALEN_FUZZER_DIR
// The fuzz build makes one fuzzer per entry of the target list; one missing
// would silently never be fuzzed, neither by `make fuzz` nor by the smoke run.
TEST(FuzzInputs, EveryTargetHasItsFuzzer) {
    for (const auto& target : AllTargets())
        EXPECT_TRUE(fs::exists(fs::path(MORVALEN_FUZZER_DIR) / (std::string("fuzz_") + target.name))) << target.name;
}
#endif

}  // namespace
}  // namespace morvalen::fuzz
