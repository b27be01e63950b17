/*
 * Decides how much of the runtime's device and DXGI tables is compared with the vendor drivers'
 * tables, and nulls the entries a matching active GPU lacks. The entry counts follow from the
 * runtime's interface number, whose high 16 bits are the major and low 16 bits the minor version.
 * Pruning must run after the tables are filled, because a later fill would put the cleared entries
 * back. AllGpusOfferReclaim and WritesResolveSharedResource answer questions the DXGI fill asks
 * before that.
 */
#include "d3d10/device_funcs.h"

namespace tdn {
namespace {

constexpr UINT kDeviceFuncsWord49 = 49;

UINT MajorOf(UINT iface) { return iface >> 16; }
UINT MinorOf(UINT iface) { return iface & 0xFFFFu; }

// Major 11 with minor 14 or more, or any later major.
bool IsDxgi11_14(UINT iface) {
    // 0xB000E is major 11, minor 14 and passes; 0xB000D does not.
    return (MajorOf(iface) == 11 && MinorOf(iface) >= 14) || MajorOf(iface) > 11;
}

}

UINT PrunedDeviceEntryCount(UINT runtimeInterface) {
    static const struct {
        UINT below, count;
    } kCounts[] = {{0xA0002, 101}, {0xB000A, 103}, {0xB000F, 150}, {0xB0010, 155},
                   {0xB0020, 164}, {0xB0022, 168}, {0xB0023, 170}};
    // The first bound above the interface wins, so the table must stay in rising order. 0xB0010 is
    // not below 0xB0010 but is below 0xB0020, which gives 164 entries.
    for (const auto& c : kCounts) {
        if (runtimeInterface < c.below) return c.count;
    }
    return 174;
}

bool WritesResolveSharedResource(UINT runtimeInterface, UINT version) {
    const UINT major = MajorOf(runtimeInterface);
    const UINT build = version & 0xFFFFu;
    // The low word of the version counts only within majors 10 and 11; a later major passes with
    // any version, and a major below 10 fails.
    return (major == 10 && build >= 0x1779) || (major == 11 && build >= 9) || major > 11;
}

UINT PrunedDxgiEntryCount(UINT runtimeInterface, UINT version) {
    // Tested from the newest interface down, so each line sees only what the lines above let
    // through. The count 15 is thus reached by 0xB000E and 0xB000F alone.
    if (runtimeInterface >= 0xB0022) return 22;
    if (runtimeInterface >= 0xB0020) return 21;
    if (runtimeInterface >= 0xB0010) return 18;
    if (IsDxgi11_14(runtimeInterface)) return 15;
    return WritesResolveSharedResource(runtimeInterface, version) ? 8 : 7;
}

UINT AllGpusOfferReclaim(const MgpuDevice10* device) {
    const D3DDDI_DEVICECALLBACKS* kt = device->RuntimeCallbacks.KtCallbacks;
    if (!kt || !kt->pfnOfferAllocationsCb || !kt->pfnReclaimAllocationsCb) return 0;
    // One GPU without either entry turns the feature off for the whole device, since the runtime
    // sees a single table for all GPUs.
    for (UINT g = 0; g < device->GpuCount() && g < kShadowGpus; ++g) {
        if (!device->GpuDxgiFuncs[g][9] || !device->GpuDxgiFuncs[g][10]) return 0;
    }
    return 1;
}

void PruneDeviceFuncs(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args) {
    void** deviceFuncs = reinterpret_cast<void**>(args->pDeviceFuncs);
    void** dxgiFuncs = reinterpret_cast<void**>(args->DXGIBaseDDI.pDXGIDDIBaseFunctions);
    const UINT deviceEntries = PrunedDeviceEntryCount(args->Interface);
    const UINT dxgiEntries = PrunedDxgiEntryCount(args->Interface, args->Version);
    for (UINT g = 0; g < device->GpuCount() && g < kShadowGpus; ++g) {
        // A GPU opened with another interface, or outside the active mask, has no say: its table
        // was not made for the interface the runtime's slots follow.
        if (device->GpuDdiInterface[g] != args->Interface || !(device->ActiveGpuMask >> g & 1u)) continue;
        for (UINT k = 0; deviceFuncs && k < deviceEntries; ++k) {
            // Entries are only ever removed here. With two matching GPUs, a slot that either one
            // left null ends up null.
            if (!device->GpuDeviceFuncs[g][k]) deviceFuncs[k] = nullptr;
        }
        for (UINT k = 0; dxgiFuncs && k < dxgiEntries; ++k) {
            if (!device->GpuDxgiFuncs[g][k]) dxgiFuncs[k] = nullptr;
        }
    }
    // Runs after the comparison and ignores what the GPUs offer: with word 49 at 0, entries 9 and
    // 10 go even when each vendor table has them.
    if (dxgiFuncs && IsDxgi11_14(args->Interface) && device->SettingsWord(kDeviceFuncsWord49) == 0) {
        dxgiFuncs[9] = nullptr;
        dxgiFuncs[10] = nullptr;
    }
}

}
