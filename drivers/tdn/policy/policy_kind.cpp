#include "policy/policy_kind.h"

#include "adapter/mgpu_adapter.h"

namespace tdn {

// The adapter's decided mode is the kind of policy every device of the adapter makes.
constexpr bool SameModes(UINT a, UINT b) { return a == b; }
static_assert(SameModes(kModeAfr, PolicyKindAfr) && SameModes(kModePassthrough, PolicyKindPassthrough) &&
                  SameModes(kModeAppControl, PolicyKindAppControl) && SameModes(kModeDwm, PolicyKindDwm) &&
                  !MakesPolicy(kModeNone),
              "modes are policy kinds");

const char* PolicyKindName(UINT mode) {
    switch (mode) {
        case PolicyKindAfr: return "AFR";
        case PolicyKindPassthrough: return "Passthrough";
        case PolicyKindAppControl: return "AppControl";
        case PolicyKindDwm: return "Dwm";
        default: return "None";
    }
}

}  // namespace tdn
