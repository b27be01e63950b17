// What the device needs of the EpMt commands when it makes its worker: the largest fixed
// command the entries write, and the release of commands a worker takes back unrun (both
// belong to the command formats, which live above the device).
#pragma once

#include "mt/mt_worker_thread.h"

namespace tdn {

// The payload of the largest fixed command: a present with its copy of the runtime's context.
constexpr UINT kEpMtLargestFixedPayload = 1496;

// Registered once at start-up by the command formats; every new EpMt worker gets it as its
// discard callback with the device as context.
void SetEpMtDiscardCallback10(MtDiscardCallback callback);
MtDiscardCallback EpMtDiscardCallback10();

}  // namespace tdn
