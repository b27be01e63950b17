// tdnsim --limiter: a scripted application and input timeline through the frame-rate limiter.
#pragma once

#include "options.h"

namespace tdnsim {

// Runs the script twice on the manual clock, with the limiter off and on, and prints the frame
// time distribution of each; 0 on success, 2 on a bad script.
int RunLimiter(const Options& options);

}  // namespace tdnsim
