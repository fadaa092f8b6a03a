/*
 * Passes the version and command line to Execute, whose result becomes the exit status.
 */
#include "commands/root.hpp"
#include "version.hpp"

int main(int argc, char** argv) { return morvalen::commands::Execute(morvalen::kVersion, argc, argv); }
