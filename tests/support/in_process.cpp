/*
 * Builds a complete command context over string streams, runs a command line in it and returns its
 * status, its output and the pauses it asked for. Members are initialised in the order the class
 * declares them, which matters because http takes env, backend takes http, and settings takes env
 * and backend.
 */
#include "support/in_process.hpp"

#include "commands/root.hpp"
#include "version.hpp"

namespace morvalen::testing {

InProcessContext::InProcessContext(const InProcessSetup& setup)
    : in(setup.input),
      env(setup.env),
      http(env, std::string("morvalen/") + kVersion, setup.network),
      backend(http),
      settings(env, backend),
      ctx{
          .in = in,
          .out = out,
          .err = err,
          .env = env,
          .version = kVersion,
          .backend = backend,
          .settings = settings,
          .processes = setup.processes,
          .sleep =
              [this](std::chrono::milliseconds pause) {
                  // A pause only moves the clock that now reads when the setup gives none: two
                  // pauses of 100 ms advance it by 200 ms.
                  sleeps.push_back(pause);
                  paused += pause;
              },
          .randomBelow = [draw = setup.draw](int) { return draw; },
          .now = setup.now ? setup.now : std::function([this] { return paused; }),
          .errIsTerminal = setup.errIsTerminal,
          .clock = setup.clock,
      },
      streams_(out, err, env, settings, http) {}

InProcessOutcome RunCommandLineInProcess(const std::vector<std::string>& args, const InProcessSetup& setup) {
    InProcessContext world(setup);
    const int status = commands::RunCommandLine(world.ctx, args);
    // Flushed first so that text the process streams may still hold reaches the string buffers
    // before str() copies them.
    world.out.flush();
    world.err.flush();
    return {status, world.out.str(), world.err.str(), world.sleeps};
}

}  // namespace morvalen::testing
