// The creation arguments of a resource whose initial data begins with an extension header: a
// staging buffer with read-write access and a 24-byte data size becomes the device's extension
// resource; other sizes, dimensions, pitches or usages make an ordinary resource holding the
// header as its bytes.
#pragma once

#include "ddi/d3d10umddi.h"

#include <cstring>

namespace tdntest {

// The header of an extension creation and the reply room it names.
struct ExtensionCreation {
    UINT64 reply[3] = {0, 0x1111111122222222ull, 0};
    UINT header[8] = {};
    D3D10DDI_MIPINFO mip = {64, 1, 1, 64, 1, 1};
    D3D10_DDIARG_SUBRESOURCE_UP init = {};
    D3D11DDIARG_CREATERESOURCE args = {};

    ExtensionCreation(UINT dataSize, UINT usage = D3D10_DDI_USAGE_STAGING, UINT bind = 0,
                      D3D10DDIRESOURCE_TYPE dimension = D3D10DDIRESOURCE_BUFFER, UINT rowPitch = 0) {
        std::memcpy(header, "QELX", 4);
        header[5] = dataSize;
        const UINT64 at = reinterpret_cast<UINT64>(reply);
        std::memcpy(&header[6], &at, sizeof at);
        init = {header, rowPitch, 0};
        args.pMipInfoList = &mip;
        args.pInitialDataUP = &init;
        args.ResourceDimension = dimension;
        args.Usage = usage;
        args.BindFlags = bind;
        args.MapFlags = D3D10_DDI_CPU_ACCESS_READ | D3D10_DDI_CPU_ACCESS_WRITE;
        args.Format = dimension == D3D10DDIRESOURCE_BUFFER ? DXGI_FORMAT_UNKNOWN : DXGI_FORMAT_R8G8B8A8_UNORM;
        args.SampleDesc = {1, 0};
        args.MipLevels = 1;
        args.ArraySize = 1;
    }
    // Copies point into the object itself: it stays where it was made.
    ExtensionCreation(const ExtensionCreation&) = delete;
    ExtensionCreation& operator=(const ExtensionCreation&) = delete;
};

}  // namespace tdntest
