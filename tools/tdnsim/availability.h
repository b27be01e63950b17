// --availability: the kernel driver's answer to the GPU-availability query, by frame, and the
// moves of the application the GPU monitor makes on it.
#pragma once

#include "options.h"

#include <functional>
#include <string>
#include <vector>

namespace tdnsim {

// "ANSWER[@FRAME],..." with rising frames; an item without a frame is frame 0. False on a bad
// list.
bool ParseAvailability(const std::string& text, std::vector<AvailabilityStep>* out);

// The answer of frame 0 (before the adapter opens); nothing without --availability.
void ApplyInitialAvailability(const Options& options);

// The scene's hook before each frame: at a frame of the list the kernel driver answers anew and
// signals the move event the monitor waits on; when the answer moves the application, waits a
// bounded time for the move and prints it ("frame 5: application moved to GPU 0"). Empty
// without --availability.
std::function<void(unsigned)> AvailabilityHook(const Options& options);

}  // namespace tdnsim
