// The map, copy, update, clear, resolve and discard entries, the hazards, flushes and queries.
#pragma once

#include "ddi10/direct_members10.h"

namespace tdn {

namespace DirectDdi10 {
}

}  // namespace tdn
