// Every seed and every input that once crashed a target, replayed through the
// target in the ordinary test build (under the sanitizers of `make test`),
// one test per input file, named by its target and file
// (FuzzInput_<target>.<kind>_<file>), so that an abort names its input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

// A test name of letters, digits and underscores, as test filters and CTest want it.
std::string testName(const fs::path& input) {
    std::string name = input.parent_path().parent_path().filename().string() + "_" + input.filename().string();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

class Replay : public ::testing::Test {
public:
    Replay(Target target, fs::path input) : target_(target), input_(std::move(input)) {}

    void TestBody() override {
        std::ifstream in(input_, std::ios::binary);
        ASSERT_TRUE(in) << input_;
        // Through a string stream: g++ 12 at -O2 misreads the iterator constructor (-Wrestrict).
        std::ostringstream read;
        read << in.rdbuf();
        const std::string bytes = read.str();
        EXPECT_EQ(target_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }

private:
    Target target_;
    fs::path input_;
};

// Registered before main runs, like the TEST macros.
[[maybe_unused]] const bool kRegistered = [] {
    for (const auto& target : AllTargets()) {
        for (const auto& input : inputsOf(target.name)) {
            const std::string suite = std::string("FuzzInput_") + target.name;
            ::testing::RegisterTest(suite.c_str(), testName(input).c_str(), nullptr, input.string().c_str(), __FILE__,
                                    __LINE__,
                                    [run = target.run, input]() -> ::testing::Test* { return new Replay(run, input); });
        }
    }
    return true;
}();

TEST(FuzzInputs, EveryTargetHasSeeds) {
    for (const auto& target : AllTargets()) EXPECT_FALSE(inputsOf(target.name).empty()) << target.name;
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
