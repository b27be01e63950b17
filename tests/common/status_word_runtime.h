// A runtime registry query (pfnQueryAdapterInfoCb2) that reads every value as `Text` and writes
// `StatusWord` as the record's status, as the plain 32-bit word a runtime may write.
#pragma once

#include "ddi/d3d10umddi.h"

#include <cstddef>
#include <cstring>

namespace tdntest {

struct StatusWordRuntime {
    static inline UINT StatusWord = 0;
    static inline const char16_t* Text = u"1";

    static HRESULT APIENTRY Query(HANDLE, const D3DDDICB_QUERYADAPTERINFO2* query) {
        auto* info = static_cast<D3DDDI_QUERYREGISTRY_INFO*>(query->pPrivateDriverData);
        size_t bytes = 2;
        for (const char16_t* p = Text; *p; ++p) bytes += 2;
        std::memcpy(info->OutputString, Text, bytes);
        info->OutputValueSize = ULONG(bytes);
        std::memcpy(reinterpret_cast<BYTE*>(info) + offsetof(D3DDDI_QUERYREGISTRY_INFO, Status), &StatusWord, 4);
        return S_OK;
    }
};

}  // namespace tdntest
