#pragma once

#include <ostream>
#include <string>

#include "utils/environment.hpp"

namespace morvalen::commands {

// Everything a command handler touches, handed in by the caller so tests can
// run handlers with their own streams and environment.
struct Context {
    std::ostream& out;
    std::ostream& err;
    utils::Environment env;
    std::string version;
};

}  // namespace morvalen::commands
