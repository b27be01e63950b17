// The draw, dispatch and pipeline-state entries.
#pragma once

#include "ddi10/direct_members10.h"

namespace tdn {

namespace DirectDdi10 {
}

}  // namespace tdn
