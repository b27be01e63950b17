// What both simulated runtimes share: callbacks failed on request by name and count, and the
// kernel-mode adapter behind the display that their adapter callbacks ask.
#pragma once

#include "ddi/d3dkmthk.h"
#include "win32/failpoints.h"
#include "win32/win32.h"

#include <algorithm>
#include <string>
#include <vector>

namespace simrt {

// An export as the function type it has.
template <typename F>
F Proc(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// A runtime's callbacks fail through the machine's failure switch, point "rt:pfn<name>": the next
// `count` calls of a callback, after `skip` that run normally, fail with hr.
class FailRules {
  public:
    void Add(const std::string& name, unsigned skip, unsigned count, HRESULT hr) {
        tdnwin32::FailPoint("rt:pfn" + name, skip, count, tdnwin32::kAnyScope, hr);
    }
    // True (and *hr) when a call of `name` is to fail now.
    bool Fails(const std::string& name, HRESULT* hr) {
        long long code = E_FAIL;
        if (!tdnwin32::PointFails("rt", "pfn" + name, tdnwin32::kAnyScope, &code)) return false;
        *hr = HRESULT(code);
        return true;
    }
};

// gdi32's thunks on the adapter opened from a display name (all null when gdi32 lacks them).
struct KernelAdapter {
    PFND3DKMT_QUERYADAPTERINFO queryAdapterInfo = nullptr;
    PFND3DKMT_ESCAPE escape = nullptr;
    PFND3DKMT_CLOSEADAPTER closeAdapter = nullptr;
    D3DKMT_HANDLE handle = 0;

    // Opens the adapter once; later calls keep it.
    void Open(const std::u16string& displayName) {
        if (handle) return;
        HMODULE gdi = LoadLibraryA("gdi32.dll");
        if (!gdi) return;
        auto open = Proc<PFND3DKMT_OPENADAPTERFROMGDIDISPLAYNAME>(gdi, "D3DKMTOpenAdapterFromGdiDisplayName");
        queryAdapterInfo = Proc<PFND3DKMT_QUERYADAPTERINFO>(gdi, "D3DKMTQueryAdapterInfo");
        escape = Proc<PFND3DKMT_ESCAPE>(gdi, "D3DKMTEscape");
        closeAdapter = Proc<PFND3DKMT_CLOSEADAPTER>(gdi, "D3DKMTCloseAdapter");
        if (!open) return;
        D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME o{};
        size_t n = std::min<size_t>(displayName.size(), 31);
        std::copy(displayName.begin(), displayName.begin() + n, o.DeviceName);
        if (NT_SUCCESS(open(&o))) handle = o.hAdapter;
    }
    void Close() {
        if (handle && closeAdapter) {
            D3DKMT_CLOSEADAPTER c{handle};
            closeAdapter(&c);
        }
        handle = 0;
    }
};

}  // namespace simrt
