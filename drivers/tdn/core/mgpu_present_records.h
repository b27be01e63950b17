// The present record a policy hands to the device when it asks for the present's window.
#pragma once

#include "win32/win32.h"

namespace tdn {

// The context object a policy keeps with its present: the window the present shows in.
struct MgpuPresentContext {
    HWND Window;
};

// Kinds 1 (a DXGI present) and 3 (a DXGI Present1) carry a window; the others have none.
struct MgpuPresentWindowRecord {
    UINT Kind;
    const MgpuPresentContext* Context;  // or null
};

}  // namespace tdn
