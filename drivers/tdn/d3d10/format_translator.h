// Format codes at the Direct3D 10/11 boundary.
//
// The shared device and resource core describes formats in one code space for both APIs: the
// Direct3D 9 DDI format codes (D3DDDIFORMAT values and FOURCCs), with private codes 350 to 428
// for the Direct3D 10/11 formats that have no Direct3D 9 counterpart. DxgiFormatToDdiFormat
// brings a DXGI_FORMAT into that space wherever an entry point stores a format; the device's
// format translator (made by the device's CreateFormatTranslator) maps a code back when a
// vendor call needs the DXGI_FORMAT again. The two are exact inverses on the codes that
// DxgiFormatToDdiFormat produces; everything else maps to 0.
#pragma once

#include "base/heap.h"
#include "core/mgpu_format_translator.h"
#include "ddi/dxgiformat.h"
#include "win32/win32.h"

namespace tdn {

class MgpuDevice;

// The first and last private code.
constexpr UINT kFirstPrivateFormatCode = 350;
constexpr UINT kLastPrivateFormatCode = 428;

// The layer code of a DXGI_FORMAT; 0 for a format without one.
UINT DxgiFormatToDdiFormat(DXGI_FORMAT format);

// The Direct3D 10/11 translator: {operations, owning device}, from the private heap.
class FormatTranslator10 final : public MgpuFormatTranslator {
public:
    explicit FormatTranslator10(MgpuDevice* device) : Device(device) {}
    // The DXGI_FORMAT of a layer code, as a UINT; 0 for a code DxgiFormatToDdiFormat never
    // produces.
    UINT MapFormat(UINT code) const override;

    MgpuDevice* Device;

private:
    ~FormatTranslator10() override = default;
};

}  // namespace tdn
