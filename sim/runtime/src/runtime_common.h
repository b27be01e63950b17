// What both simulated runtimes share: callbacks failed on request by name and count, and the
// kernel-mode adapter behind the display that their adapter callbacks ask.
#pragma once

#include "ddi/d3dkmthk.h"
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

// The next `count` calls of a callback, after `skip` that run normally, fail with hr. The
// owner guards it with its own lock.
class FailRules {
  public:
    void Add(const std::string& name, unsigned skip, unsigned count, HRESULT hr) {
        rules_.push_back(Rule{name, skip, count, hr});
    }
    // True (and *hr) when a call of `name` is to fail now.
    bool Fails(const std::string& name, HRESULT* hr) {
        for (Rule& r : rules_) {
            if (r.count == 0 || r.name != name) continue;
            if (r.skip > 0) {
                --r.skip;
                return false;
            }
            --r.count;
            *hr = r.hr;
            return true;
        }
        return false;
    }

  private:
    struct Rule {
        std::string name;
        unsigned skip = 0;
        unsigned count = 0;
        HRESULT hr = E_FAIL;
    };
    std::vector<Rule> rules_;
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
