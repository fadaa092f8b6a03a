#include "commands/root.hpp"

namespace {
constexpr const char* VERSION = "1.2.14";
}

int main(int argc, char** argv) { morvalen::commands::Execute(VERSION, argc, argv); }
