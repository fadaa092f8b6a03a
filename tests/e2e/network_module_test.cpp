// The network stack (libcurl, OpenSSL) lives in a module that only commands
// talking to the service load; without it they fail like any transport error.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "net/network_module.hpp"
#include "support/service_fixture.hpp"
#include "utils/network_module_paths.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

class NetworkModule : public ServiceFixture {
protected:
    // The dynamic loader's own account of every library it maps, on stderr.
    CliResult RunTracingLibraries(const std::vector<std::string>& args) {
        auto traced = env;
        traced.push_back("LD_DEBUG=libs");
        return RunMorvalen(args, traced);
    }
    static bool mapsNetworkLibraries(const CliResult& result) {
        return result.err.find("libcurl.so") != std::string::npos ||
               result.err.find("libcrypto.so") != std::string::npos;
    }
};

TEST_F(NetworkModule, OnlyCommandsThatTalkToTheServiceMapTheNetworkLibraries) {
    ImportSettings();  // so that completion could ask for project names
    const std::vector<std::pair<std::vector<std::string>, int>> local = {
        {{"version"}, 0},
        {{"--help"}, 0},
        {{"help", "run"}, 0},
        {{"tracepoint", "create", "--help"}, 0},
        {{"list", "--bogus"}, 1},
        {{"event", "create"}, 1},
        {{"run"}, 2},
        {{"completion", "bash"}, 0},
        {{"__complete", "ver"}, 0},
        {{"__complete", "run", "--f"}, 0},
        {{"__complete", "run", "--format", ""}, 0},
        {{"__complete", "run", "php", ""}, 0},
    };
    for (const auto& [args, status] : local) {
        auto result = RunTracingLibraries(args);
        EXPECT_EQ(result.status, status) << args[0];
        EXPECT_FALSE(mapsNetworkLibraries(result)) << ::testing::PrintToString(args);
    }
    // The check sees the libraries where they are used.
    const std::vector<std::vector<std::string>> remote = {{"list"}, {"__complete", "event", "create", ""}};
    for (const auto& args : remote) {
        auto result = RunTracingLibraries(args);
        EXPECT_EQ(result.status, 0) << args[0];
        EXPECT_TRUE(result.err.find("libcurl.so") != std::string::npos) << ::testing::PrintToString(args);
        EXPECT_TRUE(result.err.find("libcrypto.so") != std::string::npos) << ::testing::PrintToString(args);
    }
}

// A copy of the binary outside the build tree looks for the module only
// where an install would have put it.
TEST_F(NetworkModule, AMissingOrBrokenModuleFailsEachCommandOnItsDesignedPath) {
    ImportSettings();
    fs::create_directories(scratch / "prefix/bin");
    const std::string binary = scratch / "prefix/bin/morvalen";
    fs::copy_file(MorvalenBinary(), binary);
    const std::string module = (fs::path(scratch / "prefix/bin") / utils::kNetworkModuleFromBinary).lexically_normal();
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(binary, argv, env);
    };

    EXPECT_EQ(run({"version"}).status, 0);
    const std::string missing =
        "cannot load the network module " + module + ": cannot open shared object file: No such file or directory\n";
    auto list = run({"list"});
    EXPECT_EQ(list.status, 10);
    // No settings were asked for: advice to import them would mislead.
    EXPECT_EQ(list.out, "");
    EXPECT_TRUE(list.err.starts_with("Error: \n" + missing)) << list.err;
    // run stops where it would with an unreachable service: before the command starts.
    auto profiled = run({"run", "acme/shop", "touch", scratch / "started"});
    EXPECT_EQ(profiled.status, 10);
    EXPECT_TRUE(profiled.err.starts_with("Error: \n" + missing)) << profiled.err;
    EXPECT_FALSE(fs::exists(scratch / "started"));
    auto imported = run({"import", kToken, "--endpoint", service->BaseUrl()});
    EXPECT_EQ(imported.status, 2);
    EXPECT_NE(imported.err.find(missing), std::string::npos) << imported.err;
    EXPECT_EQ(run({"__complete", "event", "create", ""}).out, ":4\n");  // no names, no crash

    fs::create_directories(fs::path(module).parent_path());
    WriteFile(module, "not a shared object\n");
    auto broken = run({"list"});
    EXPECT_EQ(broken.status, 10);
    EXPECT_TRUE(broken.err.starts_with("Error: \ncannot load the network module " + module + ": ")) << broken.err;

    // An interrupted copy: the loader would map pages the file does not have
    // and the first call into them would crash with SIGBUS.
    // The header and the start of the first segment are there, the rest is not.
    WriteFile(module, ReadFile(utils::kNetworkModuleInBuildTree).substr(0, 8192));
    auto truncated = run({"list"});
    EXPECT_EQ(truncated.status, 10);
    EXPECT_EQ(truncated.err.substr(0, truncated.err.find('\n', 8) + 1),
              "Error: \ncannot load the network module " + module + ": file is truncated\n")
        << truncated.err;
    // A module built for another architecture: the loader itself would call it a missing file.
    std::string foreign = ReadFile(utils::kNetworkModuleInBuildTree);
    ElfW(Ehdr) header{};
    std::memcpy(&header, foreign.data(), sizeof header);
    header.e_machine = header.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
    std::memcpy(foreign.data(), &header, sizeof header);
    WriteFile(module, foreign);
    auto foreignRun = run({"list"});
    EXPECT_EQ(foreignRun.status, 10);
    EXPECT_NE(foreignRun.err.find("cannot load the network module " + module + ": built for another architecture"),
              std::string::npos)
        << foreignRun.err;
    EXPECT_EQ(foreignRun.err.find("No such file or directory"), std::string::npos) << foreignRun.err;
    auto failOpen = run({"run", "--fail-open", "acme/shop", "sh", "-c", "exit 7"});
    EXPECT_EQ(failOpen.status, 7) << failOpen.err;
    // A FIFO in its place would block the loader's read for ever.
    fs::remove(module);
    ASSERT_EQ(mkfifo(module.c_str(), 0644), 0);
    auto fifo = run({"list"});
    EXPECT_EQ(fifo.status, 10);
    EXPECT_NE(fifo.err.find("cannot load the network module " + module + ": not a regular file"), std::string::npos)
        << fifo.err;
    EXPECT_EQ(service->RequestsTo("/apps/api/cli-settings").size(), 1u);  // the fixture's import alone
}

// A module left from another build (an upgrade that replaced only the binary,
// a copy from elsewhere) is refused by its build tag before any of its code
// runs, on the path a missing module takes.
TEST_F(NetworkModule, AModuleOfAnotherBuildIsRefusedByItsTag) {
    ImportSettings();
    fs::create_directories(scratch / "prefix/bin");
    const std::string binary = scratch / "prefix/bin/morvalen";
    fs::copy_file(MorvalenBinary(), binary);
    const std::string module = (fs::path(scratch / "prefix/bin") / utils::kNetworkModuleFromBinary).lexically_normal();
    fs::create_directories(fs::path(module).parent_path());
    fs::copy_file(MORVALEN_OTHER_BUILD_MODULE, module);
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(binary, argv, env);
    };
    const std::string refused = "cannot load the network module " + module +
                                ": it belongs to another build (module 0.0.1+0000000000000000, program " +
                                net::kBuildTag + ")\n";
    auto list = run({"list"});
    EXPECT_EQ(list.status, 10);
    EXPECT_TRUE(list.err.starts_with("Error: \n" + refused)) << list.err;
    auto profiled = run({"run", "acme/shop", "touch", scratch / "started"});
    EXPECT_EQ(profiled.status, 10);
    EXPECT_TRUE(profiled.err.starts_with("Error: \n" + refused)) << profiled.err;
    EXPECT_FALSE(fs::exists(scratch / "started"));
    // The same module with this build's tag is used as usual.
    fs::copy_file(utils::kNetworkModuleInBuildTree, module, fs::copy_options::overwrite_existing);
    EXPECT_EQ(run({"list"}).status, 0);
    EXPECT_EQ(service->RequestsTo("/apps/api/cli-settings").size(), 2u);  // the fixture's import and the last list
}

}  // namespace
}  // namespace morvalen::testing
