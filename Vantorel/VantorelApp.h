// The executable's entry: command line, log sinks, the coordinator, and waiting for a signal.
#pragma once

namespace vantorel {

// Runs the application with the given command line; returns the process exit code.
int runVantorel(int argc, char** argv);

}  // namespace vantorel
