// The creation and destruction entries of views, states, shaders, layouts and queries, and the checks.
#pragma once

#include "ddi10/direct_members10.h"

namespace tdn {

namespace DirectDdi10 {
}

}  // namespace tdn
