// The frame-rate limiter's escape, served inside the driver's escape path.
#pragma once

#include "simkmd/simkmd.h"

namespace simkmd {

// Serves one limiter escape: the input record (n bytes, the sub-code first) and the output
// record (m bytes, the address at its start). Returns the status word; *result is what
// D3DKMTEscape returns.
UINT ServeLimiterEscape(const uint8_t* in, UINT n, uint8_t* out, UINT m, NTSTATUS* result);
void ResetLimiterEscape();

}  // namespace simkmd
