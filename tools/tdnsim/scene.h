// The scripted scene through the real module.
#pragma once

#include "options.h"

namespace tdnsim {

// Sets up the machine, prints what the module makes of it (--settings, --exe), runs the
// scene and writes the last frame. 0 on success; otherwise a one-line reason on stderr.
int Run(const Options& options);

// The rules of --fail that no call met (empty when every one did), and the calls the run reached
// (--list-calls), as both runs report them.
std::string UnmetFailures();
void PrintReachedCalls();

}  // namespace tdnsim
