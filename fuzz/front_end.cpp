#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/fake_http.hpp"
#include "support/in_process.hpp"
#include "targets.hpp"
#include "utils/strings.hpp"

namespace morvalen::fuzz {

namespace {

constexpr const char* kSettings =
    R"({"token":"fuzz-token","apps":{"acme/blog":{"organization":"acme","name":"blog","availableHosts":)"
    R"(["blog.acme.test"],"signature":"s1"},"acme/shop":{"organization":"acme","name":"shop","availableHosts":)"
    R"(["shop.acme.test"],"signature":"s2"}},"endpoint":"https://service.test"})";

// The service as scripted answers of the fake transport (no server, no
// network library), a private settings directory, and an environment
// without proxies or credentials of the machine's.
struct World {
    testing::FakeHttp http;
    std::string settingsDir;
    std::vector<std::string> env;

    World() {
        http.Stub("POST", "/apps/api/cli-settings", {200, kSettings});
        for (const char* project : {"/apps/api/acme/shop/", "/apps/api/acme/blog/"}) {
            const std::string base = project;
            http.Stub("POST", base + "cli-profiling-hash", {200, R"({"session":"s","uuid":"ref-1"})"});
            http.Stub(
                "POST", base + "cli-traces",
                {{200, R"({"traces":[]})"},
                 {200, R"({"traces":[{"transaction":"t","wallTime":5,"url":"u","layers":{"sql":1},"id":"i"}]})"}});
            http.Stub("POST", base + "events", {200, R"({"id":1,"name":"acme/shop","service":"","environment":"e"})"});
            http.Stub("POST", base + "tracepoint-rule", {200, R"({"status":200,"id":1,"referenceId":"r"})"});
        }
        std::string dir = (std::filesystem::temp_directory_path() / "morvalen-fuzz-XXXXXX").string();
        settingsDir = mkdtemp(dir.data()) ? dir : "/tmp";
        env = {"PATH=/usr/bin:/bin", "HOME=" + settingsDir, "MORVALEN_SETTINGS_DIR=" + settingsDir};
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
    std::ofstream(w.settingsDir + "/settings.json", std::ios::trunc) << kSettings;  // an import may have changed it
    const auto args = size == 0 ? std::vector<std::string>{} : utils::Split(AsText(data, size), '\0');
    (void)testing::RunCommandLineInProcess(
        args, {.env = w.env, .network = w.http.Network(), .processes = [](const utils::ProcessSpec&) {
                   return std::expected<utils::ProcessResult, std::string>(utils::ProcessResult{});
               }});
    return 0;
}

// `import --with-token` with the input on standard input: the token sent
// is the first line without its surrounding blanks, and never holds a
// control character (it would start a header line of its own).
int TokenOnStandardInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    const std::size_t before = w.http.RequestsTo("/apps/api/cli-settings").size();
    const std::string input(AsText(data, size));
    (void)testing::RunCommandLineInProcess({"import", "--with-token"},
                                           {.env = w.env, .network = w.http.Network(), .input = input});
    const auto requests = w.http.RequestsTo("/apps/api/cli-settings");
    if (requests.size() == before) return 0;
    const std::string sent = requests.back().Header("Authorization");
    const std::string firstLine = input.substr(0, input.find('\n'));
    if (sent != "Bearer " + std::string(utils::Trim(firstLine, " \t\r"))) std::abort();
    for (const char c : sent) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
    return 0;
}

}  // namespace morvalen::fuzz
