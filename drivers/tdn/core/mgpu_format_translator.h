// The operations of a device's format translator that the device core uses: the flavour makes
// the translator (MgpuDevice::CreateFormatTranslator), the core checks it and deletes it.
#pragma once

#include "base/heap.h"
#include "win32/win32.h"

namespace tdn {

class MgpuFormatTranslator : public HeapObject {
public:
    MgpuFormatTranslator(const MgpuFormatTranslator&) = delete;
    MgpuFormatTranslator& operator=(const MgpuFormatTranslator&) = delete;

    // The API's format of a layer code.
    virtual UINT MapFormat(UINT code) const = 0;
    // 0 when the translator is usable.
    virtual UINT SelfCheck() const { return 0; }
    // Runs the destructor; frees the object when bit 0 of flags is set.
    virtual void Destroy(UINT flags) {
        this->~MgpuFormatTranslator();
        if (flags & 1u) PrivateHeapFree(this);
    }

protected:
    MgpuFormatTranslator() = default;
    virtual ~MgpuFormatTranslator() = default;
};

}  // namespace tdn
