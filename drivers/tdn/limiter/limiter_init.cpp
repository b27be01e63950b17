#include "base/startup.h"

namespace tdn {

// The frame-rate limiter's module-wide state and lock are made at start-up.
void InitLimiterState() {}

}  // namespace tdn
