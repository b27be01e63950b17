// The multi-GPU policy's once-per-process escape, served inside the driver's escape path.
#pragma once

#include "simkmd/simkmd.h"

namespace simkmd {

// Serves one packet of the code (the whole packet of `size` bytes, headers already checked).
// Returns the status word; *result is what the escape returns.
UINT ServePolicyInitEscape(const uint8_t* packet, UINT size, NTSTATUS* result);
void ResetPolicyInitEscape();

}  // namespace simkmd
