// The part every adapter kind shares, and the adapter-information interface through which the
// settings, the application profiles, the devices and the policies ask about the GPUs without
// knowing which adapter they have.
#pragma once

#include "base/heap.h"
#include "win32/win32.h"

namespace tdn {

struct AdapterInfo;
struct MgpuConfig;
struct ProfileDataQuery;
struct ProfileDataRead;
struct TlsSlot;
class MgpuSettings;

typedef HRESULT(WINAPI* PFN_DWM_IS_COMPOSITION_ENABLED)(BOOL* enabled);

// API kinds answered by GetApiKind.
enum : UINT {
    kAdapterApiNone = 0,
    kAdapterApi9 = 1,
    kAdapterApi10 = 2,
};

class AdapterBase : public HeapObject {
public:
    // Loads dwmapi.dll (from the system directory when the system knows the search flags) and
    // resolves DwmIsCompositionEnabled; either may stay null.
    AdapterBase();

    AdapterBase(const AdapterBase&) = delete;
    AdapterBase& operator=(const AdapterBase&) = delete;

    // The adapter-information interface, in its fixed order.
    virtual UINT GetGpuCount() = 0;
    virtual UINT GetGpuSlotCount() = 0;
    virtual BOOL IsAsymmetricMgpu() { return FALSE; }
    virtual BOOL IsLdMode() { return FALSE; }
    virtual MgpuConfig* GetConfig() = 0;
    virtual UINT GetApiKind() { return kAdapterApiNone; }
    virtual int QueryProfileData(UINT32 op, ProfileDataQuery* query) = 0;
    virtual int ReadProfileData(ProfileDataRead* read) = 0;
    virtual UINT GetHighPerfGpu() = 0;
    virtual UINT GetLowPowerGpu() = 0;
    virtual BOOL IsKmdInterfaceAtLeast2100() { return FALSE; }
    virtual AdapterInfo* GetAdapterInfo() { return nullptr; }
    virtual BOOL IsChipFamilyAtLeast141(UINT gpu) {
        (void)gpu;
        return FALSE;
    }
    // Unloads dwmapi.dll. Derived adapters release what they own first.
    virtual ~AdapterBase();
    virtual BOOL IsLegacyDx() { return FALSE; }
    // 0 when a vendor thread-local slot was set up, 1 when there is none.
    virtual UINT InitVendorTls(const char* vendorDir) {
        (void)vendorDir;
        return 1;
    }
    virtual void ReleaseVendorTls() {}

    // The composition state of the desktop compositor: S_OK with *enabled, or E_NOTIMPL when
    // dwmapi.dll or its export is missing.
    HRESULT QueryDwmComposition(BOOL* enabled) const;

    // Fields in this order (48 bytes with the operation table).
    UINT Symmetric = 0;        // the GPUs form a linked pair of equal GPUs
    UINT NewGenDriver = 0;     // the probe found the new-generation vendor driver
    TlsSlot* VendorTls = nullptr;  // the vendor driver's thread-local slot (owned by the derived adapter)
    HMODULE DwmModule = nullptr;   // dwmapi.dll (owned here)
    MgpuSettings* Settings = nullptr;  // the adapter's settings (owned by the derived adapter)
    PFN_DWM_IS_COMPOSITION_ENABLED DwmIsCompositionEnabled = nullptr;
};

static_assert(sizeof(AdapterBase) == 48, "the base part is 48 bytes");

}  // namespace tdn
