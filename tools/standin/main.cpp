// The stand-in service as a program, for the demo, the benchmarks and manual
// trials; see kHelp.
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "standin/service.hpp"

namespace {

constexpr const char* kHelp =
    "Usage: morvalen-standin --port-file FILE [options]\n"
    "\n"
    "A local stand-in for the profiling service, on 127.0.0.1, for the demo,\n"
    "benchmarks and manual trials. It prints nothing, writes its port to FILE\n"
    "once it listens and serves until SIGTERM or SIGINT.\n"
    "\n"
    "Options:\n"
    "  --port-file FILE              where to write the port (required)\n"
    "  --cert FILE --key FILE        serve HTTPS with this certificate and key\n"
    "  --token TOKEN                 the CLI token it accepts (default demo-token)\n"
    "  --project ORG/NAME:HOST:KEY   a project of the settings it issues (repeatable)\n"
    "  --script FILE                 scripted answers, replacing the built-in ones\n"
    "                                for the paths the file names\n"
    "  --traces-delay-ms N           answer each built-in cli-traces request after\n"
    "                                N ms, ready or not (a busy service)\n"
    "  --help                        print this help and exit\n"
    "\n"
    "A script file is a JSON object from path to a list of answers, given one per\n"
    "request in order; the last repeats once the others are used:\n"
    "\n"
    "  {\"/apps/api/acme/shop/cli-traces\": [\n"
    "    {\"status\": 200, \"body\": {\"traces\": []}, \"delayMs\": 4000},\n"
    "    {\"body\": {\"traces\": [{\"transaction\": \"GET /cart\", \"wallTime\": 12}]}}\n"
    "  ]}\n"
    "\n"
    "Each answer may hold \"status\" (default 200), \"body\" (a string as it\n"
    "stands, anything else as compact JSON), \"delayMs\" (before answering),\n"
    "\"contentType\" (default application/json), \"location\" and \"headers\"\n"
    "(an object of header names to values).\n";

int usageError(const std::string& message) {
    std::cerr << "morvalen-standin: " << message << "\nTry 'morvalen-standin --help'.\n";
    return 2;
}

// The options of the command line; an exit status when they are wrong (or --help was asked).
struct Options {
    std::string portFile, cert, key, scriptFile, token = "demo-token";
    int tracesDelayMs = 0;
    std::vector<morvalen::standin::Project> projects;
};

// Applies one option and its value; an exit status when it is wrong.
std::optional<int> applyOption(Options& options, const std::string& flag, const std::string& value) {
    if (flag == "--port-file") {
        options.portFile = value;
    } else if (flag == "--cert") {
        options.cert = value;
    } else if (flag == "--key") {
        options.key = value;
    } else if (flag == "--token") {
        options.token = value;
    } else if (flag == "--script") {
        options.scriptFile = value;
    } else if (flag == "--traces-delay-ms") {
        try {
            options.tracesDelayMs = std::stoi(value);
        } catch (const std::exception&) {
            options.tracesDelayMs = -1;
        }
        if (options.tracesDelayMs < 0 || options.tracesDelayMs > 600'000)
            return usageError("--traces-delay-ms takes 0 to 600000, not " + value);
    } else if (flag == "--project") {
        auto first = value.find(':'), second = value.find(':', first + 1);
        auto slash = value.find('/');
        if (slash == std::string::npos || first == std::string::npos || second == std::string::npos)
            return usageError("--project takes ORG/NAME:HOST:KEY, not " + value);
        options.projects.push_back({value.substr(0, slash),
                                    value.substr(slash + 1, first - slash - 1),
                                    {value.substr(first + 1, second - first - 1)},
                                    value.substr(second + 1)});
    } else {
        return usageError("unknown option " + flag);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << kHelp;
            return 0;
        }
        if (i + 1 >= argc) return usageError("unknown option or missing value: " + flag);
        if (auto failed = applyOption(options, flag, argv[++i])) return *failed;
    }
    const auto& [portFile, cert, key, scriptFile, token, tracesDelayMs, projects] = options;
    if (portFile.empty()) return usageError("--port-file is required");
    std::map<std::string, std::vector<morvalen::standin::ScriptedAnswer>> script;
    if (!scriptFile.empty()) {
        std::ifstream in(scriptFile);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) return usageError("cannot read " + scriptFile);
        auto read = morvalen::standin::ReadScript(text.str());
        if (!read) return usageError(scriptFile + ": " + read.error());
        script = std::move(*read);
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    morvalen::standin::Service service(token, projects);
    for (auto& [path, answers] : script) service.ScriptInOrder(path, std::move(answers));
    service.SetTracesAnswerDelay(tracesDelayMs);
    int port = service.Start(0, cert, key);
    std::ofstream(portFile) << port << "\n";
    int received = 0;
    sigwait(&signals, &received);
    service.Stop();
    return 0;
}
