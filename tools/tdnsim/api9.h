// tdnsim --api 9.
#pragma once

#include "options.h"

namespace tdnsim {

// Opens the Direct3D 9 adapter on the simulated machine and prints the way it takes and the
// merged format count; 0 when the open and the close succeeded.
int RunApi9(const Options& options);

}  // namespace tdnsim
