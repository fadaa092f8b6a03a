// The stand-in service as a program, for the demo and for manual trials:
//   morvalen-standin --port-file FILE [--cert C --key K] --token T --project org/name:host:apikey ...
// It prints nothing; it writes its port to FILE once it listens and serves until killed.
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "standin/service.hpp"

int main(int argc, char** argv) {
    std::string portFile, cert, key, token = "demo-token";
    std::vector<morvalen::standin::Project> projects;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--port-file")
            portFile = value;
        else if (flag == "--cert")
            cert = value;
        else if (flag == "--key")
            key = value;
        else if (flag == "--token")
            token = value;
        else if (flag == "--project") {
            auto first = value.find(':'), second = value.find(':', first + 1);
            auto slash = value.find('/');
            projects.push_back({value.substr(0, slash),
                                value.substr(slash + 1, first - slash - 1),
                                {value.substr(first + 1, second - first - 1)},
                                value.substr(second + 1)});
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    morvalen::standin::Service service(token, projects);
    int port = service.Start(0, cert, key);
    std::ofstream(portFile) << port << "\n";
    int received = 0;
    sigwait(&signals, &received);
    service.Stop();
    return 0;
}
