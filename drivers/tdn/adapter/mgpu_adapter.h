// The multi-GPU adapter layer shared by the Direct3D 10/11 and Direct3D 9 adapters.
//
// Initialisation turns the probe's results into the adapter's picture of the GPU group,
// builds the settings and the kernel adapter, decides the multi-GPU mode (the kind of policy
// every device of the adapter uses) with the GPU the application runs on and the reason the
// status display shows, computes the GPU mask, opens one vendor adapter per GPU and pushes the
// per-GPU configuration to the vendor drivers.
//
// Every GPU index that comes from outside (settings words, the switchable-graphics choice,
// kernel replies) is checked against the GPU count before it indexes a per-GPU array or shifts
// a mask; a rule whose index is out of range does not apply.
#pragma once

#include "adapter/adapter_base.h"
#include "adapter/probe.h"
#include "adapter/qop_service_table.h"

namespace tdn {

class KmtAdapter;
class VendorDriverSet;
struct SettingsStore;
struct MgpuSettingsFacts;

// GPUs of a multi-GPU adapter; every per-GPU array of the layer has this many entries.
constexpr UINT kMgpuMaxGpus = 4;

// The adapter's picture of the GPU group.
struct MgpuConfig {
    UINT TopologyMode;  // 0 linked GPUs, 1 DynamicOb, 2 DynamicObTd, 3 WorkstationMgpuMvs
    UINT DefaultGpu;
    UINT SwitchMode;
    UINT Flags;         // kMgpuConfig* bits
};
static_assert(sizeof(MgpuConfig) == 16, "four words");

enum : UINT {
    kMgpuConfigGpu0Foreign = 1u << 0,     // a switchable topology whose GPU 0 is another maker's
    kMgpuConfigLegacyDx = 1u << 1,        // the runtime speaks an older Direct3D (adapter slot 14)
    kMgpuConfigKmdBit3 = 1u << 2,         // kernel Flags bit 3
    kMgpuConfigExtBattery = 1u << 3,      // kernel Flags bit 4 (switch mode 0 only)
    kMgpuConfigKmdBit5 = 1u << 4,         // kernel Flags bit 5 (switch mode 0 only)
    kMgpuConfigLdMode = 1u << 5,          // kernel Flags bit 6
    kMgpuConfigKmdBit8 = 1u << 6,         // kernel Flags bit 8
    kMgpuConfigAppMigration = 1u << 7,    // kernel Flags bit 10: applications can move between GPUs
};

// Topology modes of MgpuConfig.
enum : UINT {
    kTopologyModeLinked = 0,
    kTopologyModeDynamicOb = 1,
    kTopologyModeDynamicObTd = 2,
    kTopologyModeWorkstation = 3,
};

// Multi-GPU modes (MgpuAdapter::Mode); 1, 2, 4 and 5 are the policy kinds.
enum : UINT {
    kModeUndecided = 0,
    kModeAfr = 1,
    kModePassthrough = 2,
    kModeNone = 3,
    kModeAppControl = 4,
    kModeDwm = 5,
};

// Why the mode and GPU are what they are; the names are the status display's texts.
enum PassthroughReason : UINT {
    ReasonDefault = 0,
    ReasonAppProfForcedToMaster = 1,
    ReasonObGpuAffinity = 2,
    ReasonObExtOverride = 3,
    ReasonLegacyDx = 4,
    ReasonExtBatteryMode = 5,
    ReasonMaxPipeline = 6,
    ReasonAsymAfr = 7,
    ReasonDesktopQtdOverride = 8,
    ReasonMobileQtdOverride = 9,
    ReasonDwm = 10,
    ReasonTdnPanelOverride = 11,
    ReasonNoAppMigration = 12,
    ReasonAppMigrated = 13,
    ReasonAppMigrationInitFail = 14,
    ReasonWorkstationMgpuMvs = 15,
    ReasonAppRequest = 16,
    PassthroughReasonCount = 17,
};

// "Default", "AppProfForcedToMaster", ... "AppRequest"; "Unknown" for any other value.
const WCHAR* PassthroughReasonName(UINT reason);

// The reason as the status display words it: the name, and for AppProfForcedToMaster the
// profile flags that forced it ("AppProfForcedToMaster (VideoApp, Dwm)") from settings word 44.
// Returns the characters written; the text is cut to fit and always terminated.
int FormatPassthroughReason(UINT reason, UINT profileFlags, WCHAR* buffer, size_t chars);

// The capability record the adapter services exchange with a vendor driver: the GPU index, then
// 108 bytes of the GPU's answer (capability flags first, requirement flags 108 bytes after the
// capability flags), in a 416-byte record.
constexpr UINT kGpuCapsQueryBytes = 416;
constexpr UINT kGpuCapsRecordBytes = 108;
constexpr UINT kGpuCapsRequirementOffset = 4 + kGpuCapsRecordBytes;
// The configuration record: the GPU index, the 108-byte record, four values.
constexpr UINT kGpuConfigRecordBytes = 304;

class MgpuAdapter : public AdapterBase {
public:
    // Adapter information, answered from the adapter's own copy of the probe's results.
    UINT GetGpuCount() override { return GpuCount; }
    UINT GetGpuSlotCount() override { return GpuSlotCount; }
    // An asymmetric pair outside the switchable topologies.
    BOOL IsAsymmetricMgpu() override;
    BOOL IsLdMode() override;
    MgpuConfig* GetConfig() override { return &Config; }
    // The kernel driver's profile database; 1 without a kernel adapter.
    int QueryProfileData(UINT32 op, ProfileDataQuery* query) override;
    int ReadProfileData(ProfileDataRead* read) override;
    UINT GetHighPerfGpu() override { return Info.HighPerfGpu; }
    UINT GetLowPowerGpu() override { return Info.LowPowerGpu; }
    BOOL IsKmdInterfaceAtLeast2100() override;
    AdapterInfo* GetAdapterInfo() override { return &Info; }
    // False for a GPU index the adapter information has no record for.
    BOOL IsChipFamilyAtLeast141(UINT gpu) override;

    // The multi-GPU extension of the interface.
    // Creates GPU gpu's vendor device with the API's create arguments: 0, or 1.
    virtual UINT CreateGpuDevice(UINT gpu, void* createArgs, void** vendorDevice) = 0;
    // Opens the vendor adapters of GPUs 0 to count - 1 with the API's open-argument block;
    // one handle per GPU into handles, the vendor's group context into *context: 0, or 1.
    virtual UINT OpenGpuAdapters(void* openArgs, UINT count, void** handles, void** context) = 0;
    // Closes GPU gpu's vendor adapter: 0, or 1 when the vendor failed.
    virtual UINT CloseGpuAdapter(UINT gpu) = 0;
    // The API's last word on the decided mode (may set PrimaryGpu and the reason).
    virtual UINT AdjustMode(UINT mode) { return mode; }
    // The mode after the vendor adapters are open and their capabilities known.
    virtual UINT AdjustModeForGpuCaps(UINT mode) { return mode; }
    // The API can move an application between GPUs at run time.
    virtual BOOL SupportsAppMigration() { return FALSE; }
    // The adapter's registry key as a kernel path, cut to `chars` characters: 0, or 1.
    virtual UINT GetDriverKeyPath(WCHAR* out, UINT chars) = 0;
    // The driver record handed to the cross-GPU services at device creation (per GPU its driver
    // module and chip family); null when the adapter keeps none.
    virtual VendorDriverSet* GetQopDriverSet() { return nullptr; }

    // The pair renders linked: symmetric, no GPU of the families that never link, and GPU 0 not
    // of the newer families that settings word 135 keeps apart.
    virtual BOOL IsLinked();
    virtual BOOL IsSymmetric() { return Symmetric == 1 ? TRUE : FALSE; }

    // Works on every adapter kind that answers GetAdapterInfo: the kernel interface version is
    // valid and at least 0x2000.
    static BOOL IsKmdInterfaceAtLeast2000(AdapterBase* adapter);

    // The initialisation with the probe's results: 0 success; 1 for a GPU count outside 2-4 or
    // the mode none; the settings' failure code; 1 when the vendor adapters cannot be opened.
    // The caller releases the adapter after a failure.
    UINT Init(UINT gpuCount, const QopServiceTable* qopServices, const AdapterServiceTable* adapterServices,
              SettingsStore* store, const AdapterInfo* info, const KmdTopology* topology, void* openArgs);

    // The mode decision; writes PrimaryGpu, PassthroughReason and AppMigrationActive.
    UINT DecideMode();
    // The pairing rules of a mixed or linked pair: 0 none, 2 AFR, 3 Passthrough, or the value a
    // profile asks for; may write PrimaryGpu and PassthroughReason.
    UINT CheckHybridPair();
    // The capability flags of GPU gpu's vendor device; the caller's flags stay where no rule
    // applies (also for a GPU index beyond the group).
    void GetPairCapsFlags(UINT* flags, UINT gpu);
    // Combines the GPUs' capability records and sends each GPU its configuration.
    void GatherGpuCaps();
    // GpuMask and GpuSlotCount from the mode.
    void ComputeGpuMask();

    // Deletes the settings, releases the kernel adapter, closes every vendor adapter that is
    // open and deletes the adapter.
    static void Release(MgpuAdapter* adapter);

    // What the settings know of this adapter (its adapter-information answers and the machine).
    void FillSettingsFacts(MgpuSettingsFacts* facts);

    // Fields in this order after the AdapterBase part.
    UINT GpuCount = 0;
    QopServiceTable QopServices = {};
    void* AdapterServiceContext = nullptr;
    AdapterServiceTable AdapterServices = {};
    UINT AsymmetricPair = 0;  // LinkKind 4, or a symmetric link forced asymmetric
    UINT LinkKind3 = 0;
    UINT GpuInfoWord[kMgpuMaxGpus] = {};
    UINT PrimaryGpu = 0;
    UINT Mode = kModeUndecided;
    UINT LinkKind5 = 0;
    // Written by the interposed adapter-information callbacks on any thread.
    volatile LONG AllGpusDetailFlag17 = 0;
    volatile LONG AllGpusDetailFlag2 = 0;
    UINT GpuSlotCount = 0;
    void* GpuAdapterHandles[kMgpuMaxGpus] = {};
    UINT PassthroughReason = ReasonDefault;
    KmtAdapter* Kmt = nullptr;
    AdapterInfo Info = {};
    MgpuConfig Config = {};
    UINT MaskGpuCount = 0;
    UINT GpuMask = 0;
    UINT AppMigrationActive = 0;
    UINT CapsFlag5 = 0;
    UINT PairCapsActive = 0;
    // 1 when every GPU reports the present-status capability: the AFR policy then also fetches
    // the kernel driver's second frame table.
    UINT AllGpusPresentStatus = 0;

protected:
    // A settings word, or its default while there are no settings.
    UINT Word(UINT word) const;
    // Presets *value, asks the application profile and reads the value back: true when the
    // profile has the property.
    bool ProfileValue(UINT id, UINT preset, UINT* value) const;
    UINT ProfileAppId() const;
    // gpu when it is one of the group's GPUs, else GPU 0.
    UINT GpuOfGroupOr0(UINT gpu) const { return gpu < GpuCount ? gpu : 0; }
    // The link flags from the adapter information.
    void ComputeLinkFlags();
    // The process-wide Miracast driver is loaded in this process.
    bool MiracastDriverLoaded();
};

// What the settings know of any adapter kind: its adapter-information answers, its kernel
// adapter (may be null) and the machine.
void FillAdapterSettingsFacts(AdapterBase* adapter, KmtAdapter* kmt, MgpuSettingsFacts* facts);

// The Miracast driver name is looked up once per process; the next adapter open looks it up
// again after this.
void ForgetMiracastDriverName();

// The mode decision of an adapter, as the status display and tdnsim word it:
//   AFR:          "AFR, GpuMask: 0x3, Reason: Default"
//   Passthrough:  "Passthrough GPU 1, Reason: ObGpuAffinity"
//   none:         "No multi-GPU, GPU 0, Reason: AppRequest"
//   AppControl:   "JexAppControl, GpuMask: 0x3, Reason: AppRequest"
//   Dwm:          "DWM compositing on GPU 0, Reason: DWM"
// ("Not decided" before a decision). Returns the characters written; the text is cut to fit
// and always terminated.
int FormatModeDecision(const MgpuAdapter* adapter, WCHAR* buffer, size_t chars);

}  // namespace tdn
