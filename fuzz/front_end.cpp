#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "commands/root.hpp"
#include "profiler/backend.hpp"
#include "profiler/settings.hpp"
#include "utils/environment.hpp"
#include "utils/http_client.hpp"
#include "standin/service.hpp"
#include "targets.hpp"
#include "utils/strings.hpp"
#include "version.hpp"

namespace morvalen::fuzz {

namespace {

// The stand-in service, a private settings directory and an environment
// that keeps every request on loopback: a dead proxy takes all others.
struct World {
    std::unique_ptr<standin::Service> service;
    std::string settingsDir;
    std::string settings;
    utils::Environment env;

    World()
        : service(std::make_unique<standin::Service>(
              "fuzz-token", std::vector<standin::Project>{{"acme", "shop", {"shop.acme.test"}, "shop-key"},
                                                          {"acme", "blog", {"blog.acme.test"}, "blog-key"}})) {
        service->Start();
        std::string dir = (std::filesystem::temp_directory_path() / "morvalen-fuzz-XXXXXX").string();
        settingsDir = mkdtemp(dir.data()) ? dir : "/tmp";
        settings = R"({"token":"fuzz-token","apps":null,"endpoint":")" + service->BaseUrl() + "\"}";
        env = utils::Environment({"PATH=/usr/bin:/bin", "HOME=" + settingsDir, "MORVALEN_SETTINGS_DIR=" + settingsDir,
                                  "HTTPS_PROXY=http://127.0.0.1:1", "HTTP_PROXY=http://127.0.0.1:1"});
    }
    ~World() {
        std::error_code ignored;
        std::filesystem::remove_all(settingsDir, ignored);
    }
};

World& world() {
    static World instance;
    return instance;
}

}  // namespace

// NUL-separated command-line arguments, run as the program would run them,
// with the wrapped programs replaced by one that succeeds at once and no pauses.
int FrontEnd(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    std::ofstream(w.settingsDir + "/settings.json", std::ios::trunc) << w.settings;  // an import may have changed it
    const auto args = size == 0 ? std::vector<std::string>{} : utils::Split(AsText(data, size), '\0');
    std::istringstream in;
    std::ostringstream out, err;
    utils::HttpClient http(w.env, "morvalen/fuzz");
    profiler::BackendClient backend(http);
    profiler::SettingsStore store(w.env, backend);
    commands::Context ctx{in,
                          out,
                          err,
                          w.env,
                          kVersion,
                          backend,
                          store,
                          [](const utils::ProcessSpec&) {
                              return std::expected<utils::ProcessResult, std::string>(utils::ProcessResult{});
                          },
                          [](std::chrono::milliseconds) {},
                          [](int) { return 0; },
                          [] { return std::chrono::steady_clock::time_point{}; }};
    (void)commands::RunCommandLine(ctx, args);
    return 0;
}

}  // namespace morvalen::fuzz
