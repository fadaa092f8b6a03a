#include "support/cli_runner.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace morvalen::testing {

namespace fs = std::filesystem;

std::string MorvalenBinary() {
    const char* binary = std::getenv("MORVALEN_BINARY");
    if (binary == nullptr) throw std::runtime_error("MORVALEN_BINARY is not set; run the tests through ctest");
    return binary;
}

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "morvalen-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

CliResult RunProgram(const std::string& path, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, const std::string& input) {
    utils::ProcessSpec spec{path, argv, env, utils::Stream::Capture, utils::Stream::Capture, utils::Stream::Capture,
                            input, ""};
    auto result = utils::RunProcess(spec);
    if (!result) throw std::runtime_error(result.error());
    return {result->signal ? 128 + *result->signal : result->exitCode, result->out, result->err};
}

CliResult RunMorvalen(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& input) {
    std::vector<std::string> argv{MorvalenBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(MorvalenBinary(), argv, env, input);
}

std::vector<std::string> BaseEnvironment(const ScratchDir& scratch) {
    const char* path = std::getenv("PATH");
    return {
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
        "HOME=" + scratch / "home",
        "MORVALEN_SETTINGS_DIR=" + scratch / "settings",
        // Sanitizer reports must fail the tests, not hide in a child's stderr.
        "ASAN_OPTIONS=detect_leaks=1",
    };
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void WriteFile(const std::string& path, const std::string& content, fs::perms mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    fs::permissions(path, mode);
}

}  // namespace morvalen::testing
