// The locked entry set as a device made on the simulated machine installs it: every slot of the
// runtime's tables holds the member its lock kind asks for, each member waits for a call that
// another thread holds inside DeviceLock or passes it as its kind says (creations only with a GPU
// monitor, the 10.0 creation also for presentable resources), DestroyDevice never takes the lock,
// and what each member answers is what the calling-thread set answers.
#include "../common/driver_key.h"
#include "entry_set_fixture.h"

#include "ddi10/direct_ddi10.h"
#include "policy/base_policy.h"
#include "simgpu/calls.h"
#include "simgpu/device_tables.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" HRESULT APIENTRY OpenAdapter10_2(D3D10DDIARG_OPENADAPTER* args);

namespace tdn {
namespace {

using namespace std::chrono_literals;

// The registry value names of the settings words the runs set (overrides below "TDN").
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";        // 149
constexpr char kGpuMtWorkerCount[] = "9d6899f10c42dbb3e68111f30a460eecf1386a02";  // 165
constexpr char kObGpuPreference[] = "2e456ad61e1baf734180bfe69b92a04ff7c44d7a";   // 207
constexpr char kHighPerfGpu[] = "c5aba0c50d17567063ac35bdbd6c2ce2bf670291";       // 208

// ---------------------------------------------------------------------------------------------
// The set's members by lock kind, as the locked set is to serve them.
// ---------------------------------------------------------------------------------------------
enum class Kind {
    Always,      // waits for DeviceLock
    Monitor,     // waits only while the device has a GPU monitor
    Presentable, // as Monitor, and also for a primary or a resource bound for presenting
    Forward,     // never waits: the direct member and nothing else
    Direct,      // the slot holds the calling-thread set's own entry
    LockUnlock,  // waits, then does nothing
    Unknown,
};

const char* const kAlwaysDevice[] = {
    "Draw", "DrawIndexed", "DrawInstanced", "DrawIndexedInstanced", "DrawAuto", "IaSetTopology", "IaSetInputLayout",
    "IaSetVertexBuffers", "IaSetIndexBuffer", "VsSetShader", "VsSetShaderResources", "VsSetConstantBuffers",
    "VsSetSamplers", "GsSetShader", "GsSetShaderResources", "GsSetConstantBuffers", "GsSetSamplers", "SoSetTargets",
    "PsSetShader", "PsSetShaderResources", "PsSetConstantBuffers", "PsSetSamplers", "SetRasterizerState",
    "SetViewports", "SetScissorRects", "SetBlendState", "SetDepthStencilState", "SetRenderTargets", "SetPredication",
    "ClearRenderTargetView", "ClearDepthStencilView", "Flush", "Flush11_1", "QueryBegin", "QueryEnd", "QueryGetData",
    "GenMips", "ResourceMap", "ResourceUnmap", "ResourceReadAfterWriteHazard", "ShaderResourceViewReadAfterWriteHazard",
    "ResourceCopyRegion", "ResourceCopy", "ResourceConvertRegion", "ResourceConvert", "ResourceResolveSubresource",
    "ResourceUpdateSubresourceUP", "ResourceIsStagingBusy", "Dispatch", "DispatchIndirect", "DrawInstancedIndirect",
    "DrawIndexedInstancedIndirect", "CsSetShader", "CsSetShaderResources", "CsSetConstantBuffers", "CsSetSamplers",
    "HsSetShader", "HsSetShaderResources", "HsSetConstantBuffers", "HsSetSamplers", "DsSetShader",
    "DsSetShaderResources", "DsSetConstantBuffers", "DsSetSamplers", "VsSetShaderWithIfaces", "CsSetShaderWithIfaces",
    "HsSetShaderWithIfaces", "DsSetShaderWithIfaces", "GsSetShaderWithIfaces", "PsSetShaderWithIfaces",
    "SetRenderTargets11", "CsSetUnorderedAccessViews", "ClearUnorderedAccessViewUint", "ClearUnorderedAccessViewFloat",
    "SetResourceMinLOD", "CopyStructureCount", "CommandListExecute", "RecycleCreateCommandList", "DestroyCommandList",
    "RecycleCreateDeferredContext", "ResourceUpdateSubresourceUP11_1", "VsSetConstantBuffers11_1",
    "PsSetConstantBuffers11_1", "GsSetConstantBuffers11_1", "ResourceCopyRegion11_1", "ResourceConvertRegion11_1",
    "HsSetConstantBuffers11_1", "DsSetConstantBuffers11_1", "CsSetConstantBuffers11_1", "Discard", "ClearView",
    "OpenResource", "DestroyResource", "DestroyView", "DestroyElementLayout", "DestroyBlendState",
    "DestroyDepthStencilState", "DestroyRasterizerState", "DestroyShader", "DestroySampler", "DestroyQuery",
    "UpdateTileMappings", "CopyTileMappings", "CopyTiles", "UpdateTiles", "TiledResourceBarrier", "GetMipPacking",
    "ResizeTilePool", "SetMarker", "SetMarkerMode", "FlushWDDM2_0", "DeviceFunc164", "DeviceFunc166", "DeviceFunc167",
    "DeviceFunc168", "DeviceFunc169", "DestroyShaderCacheSession", "SetShaderCacheSession", "DeviceFunc174",
    "DeviceFunc175",
};
const char* const kAlwaysDxgi[] = {
    "Present", "GetGammaCaps", "SetDisplayMode", "SetResourcePriority", "QueryResourceResidency",
    "RotateResourceIdentities", "Blt", "ResolveSharedResource", "Blt1", "OfferResources", "ReclaimResources",
    "GetMultiplaneOverlayCaps", "GetMultiplaneOverlayFilterRange", "PresentMultiplaneOverlay", "Present1",
    "CheckPresentDurationSupport", "TrimResidencySet", "CheckMultiplaneOverlayColorSpaceSupport",
    "PresentMultiplaneOverlay1", "Present1WDDM2_2", "PresentMultiplaneOverlay1WDDM2_2",
};
const char* const kAlwaysVideo[] = {
    "GetVideoDecoderProfileCount", "GetVideoDecoderProfile", "GetVideoDecoderConfigCount", "GetVideoDecoderConfig",
    "GetVideoDecoderBufferTypeCount", "GetVideoDecoderBufferInfo", "VideoDecoderExtension", "VideoDecoderBeginFrame",
    "VideoDecoderEndFrame", "VideoDecoderSubmitBuffers", "GetVideoProcessorCaps", "GetVideoProcessorRateConversionCaps",
    "GetVideoProcessorCustomRate", "GetVideoProcessorFilterRange", "VideoProcessorSetOutputTargetRect",
    "VideoProcessorSetOutputBackgroundColor", "VideoProcessorSetOutputColorSpace",
    "VideoProcessorSetOutputAlphaFillMode", "VideoProcessorSetOutputConstriction", "VideoProcessorSetOutputStereoMode",
    "VideoProcessorSetOutputExtension", "VideoProcessorGetOutputExtension", "VideoProcessorSetStreamFrameFormat",
    "VideoProcessorSetStreamColorSpace", "VideoProcessorSetStreamOutputRate", "VideoProcessorSetStreamSourceRect",
    "VideoProcessorSetStreamDestRect", "VideoProcessorSetStreamAlpha", "VideoProcessorSetStreamPalette",
    "VideoProcessorSetStreamPixelAspectRatio", "VideoProcessorSetStreamLumaKey", "VideoProcessorSetStreamStereoFormat",
    "VideoProcessorSetStreamAutoProcessingMode", "VideoProcessorSetStreamFilter", "VideoProcessorSetStreamExtension",
    "VideoProcessorGetStreamExtension", "VideoProcessorBlt", "VideoProcessorInputViewReadAfterWriteHazard",
    "GetContentProtectionCaps", "GetCryptoKeyExchangeType", "GetCertificateSize", "GetCertificate",
    "NegotiateCryptoSessionKeyExchange", "EncryptionBlt", "DecryptionBlt", "StartSessionKeyRefresh",
    "FinishSessionKeyRefresh", "GetEncryptionBltKey", "NegotiateAuthenticatedChannelKeyExchange",
    "QueryAuthenticatedChannel", "ConfigureAuthenticatedChannel", "VideoDecoderGetHandle", "CryptoSessionGetHandle",
    "VideoProcessorSetStreamRotation", "GetCaptureHandle", "DestroyVideoDecoder", "DestroyVideoProcessorEnum",
    "DestroyVideoProcessor", "DestroyCryptoSession", "DestroyAuthenticatedChannel", "VideoFunc81", "VideoFunc82",
    "VideoFunc83", "VideoFunc84", "VideoFunc85", "VideoFunc86", "VideoFunc87", "VideoFunc88", "VideoFunc89",
    "VideoFunc90", "VideoDecoderBeginFrameWDDM2_4", "NegotiateCryptoSessionKeyExchangeWDDM2_4", "VideoFunc83WDDM2_4",
    "VideoFunc96",
};
const char* const kMonitor[] = {
    "CreateShaderResourceView", "CreateRenderTargetView", "CreateDepthStencilView", "CreateElementLayout",
    "CreateBlendState", "CreateBlendState10_1", "CreateBlendState11_1", "CreateDepthStencilState",
    "CreateRasterizerState", "CreateRasterizerState11_1", "CreateRasterizerStateWDDM2_0", "CreateVertexShader",
    "CreateGeometryShader", "CreatePixelShader", "CreateGeometryShaderWithStreamOutput", "CreateHullShader",
    "CreateDomainShader", "CreateComputeShader", "CreateSampler", "CreateQuery", "CreateQueryWDDM2_0",
    "CreateResource11", "CreateUnorderedAccessView", "CreateDeferredContext", "CreateCommandList",
    "CreateShaderCacheSession", "CreateVideoDecoder", "CreateVideoProcessorEnum", "CreateVideoProcessor",
    "CreateVideoDecoderOutputView", "CreateVideoProcessorInputView", "CreateVideoProcessorOutputView",
    "CreateCryptoSession", "CreateAuthenticatedChannel",
};
const char* const kForward[] = {"DestroyDevice",           "CheckCounter",
                                "CheckDeferredContextHandleSizes", "CheckVideoDecoderFormat",
                                "CheckVideoProcessorFormat",       "DeviceFunc165"};
// Besides every CalcPrivate*Size slot; the rest of the fill's stubs are the calling-thread set's.
const char* const kDirect[] = {"CalcPrivateDeferredContextSize",
                               "CheckFormatSupport",
                               "CheckMultisampleQualityLevels",
                               "CheckMultisampleQualityLevelsWDDM1_3",
                               "CheckCounterInfo",
                               "CheckDirectFlipSupport",
                               "RelocateDeviceFuncs",
                               "OfferResources1",
                               "ReclaimResources1",
                               "Nop",
                               "FailStub"};
const char* const kLockUnlock[] = {"SetTextFilterSize", "AbandonCommandList", "RecycleCommandList",
                                   "AssignDebugBinary"};

template <size_t N>
bool Listed(const char* const (&list)[N], const std::string& name) {
    return std::find_if(std::begin(list), std::end(list), [&](const char* n) { return name == n; }) != std::end(list);
}

// The slots one member fills under another name, and the forms of a creation member.
std::string PartName(const std::string& name) {
    if (name == "StagingResourceMap") return "ResourceMap";
    if (name == "StagingResourceUnmap") return "ResourceUnmap";
    if (name == "DefaultConstantBufferUpdateSubresourceUP") return "ResourceUpdateSubresourceUP";
    if (name == "RecycleDestroyCommandList") return "DestroyCommandList";
    if (name == "DestroyVideoDecoderOutputView" || name == "DestroyVideoProcessorInputView" ||
        name == "DestroyVideoProcessorOutputView")
        return "DestroyView";
    for (const char* form : {"11_1", "WDDM2_0", "11"}) {
        const size_t n = std::strlen(form);
        if (name.size() > n && name.compare(name.size() - n, n, form) == 0 && !Listed(kMonitor, name) &&
            Listed(kMonitor, name.substr(0, name.size() - n)))
            return name.substr(0, name.size() - n);
    }
    return name;
}

Kind KindOf(const std::string& member) {
    const std::string name = PartName(member);
    if (name == "CreateResource") return Kind::Presentable;
    if (name.rfind("CalcPrivate", 0) == 0 || name == "CalcDeferredContextHandleSize" || Listed(kDirect, name))
        return Kind::Direct;
    if (Listed(kAlwaysDevice, name) || Listed(kAlwaysDxgi, name) || Listed(kAlwaysVideo, name)) return Kind::Always;
    if (Listed(kMonitor, name)) return Kind::Monitor;
    if (Listed(kForward, name)) return Kind::Forward;
    if (Listed(kLockUnlock, name)) return Kind::LockUnlock;
    return Kind::Unknown;
}

Kind ExtensionKind(UINT k) {
    if (k == 1 || k == 2) return Kind::LockUnlock;
    if (k == 48) return Kind::Direct;
    return Kind::Always;
}

bool Waits(Kind kind, bool monitor) {
    return kind == Kind::Always || kind == Kind::LockUnlock || (monitor && (kind == Kind::Monitor || kind == Kind::Presentable));
}

// ---------------------------------------------------------------------------------------------
// The entries as the tables hold them: each slot's member, entry type and whether the
// calling-thread set serves it with an entry of its own (a placeholder otherwise, safe to call
// with empty arguments).
// ---------------------------------------------------------------------------------------------
using Call = INT64 (*)(void*, MgpuDevice10*);

template <EntryTable10 T, size_t... K>
constexpr std::array<bool, sizeof...(K)> ServedMembers(std::index_sequence<K...>) {
    return {IsDirectMember10<T, UINT(K)>()...};
}
constexpr auto kServedDevice = ServedMembers<EntryTable10::Device>(std::make_index_sequence<kDeviceMemberCount>());
constexpr auto kServedDxgi = ServedMembers<EntryTable10::Dxgi>(std::make_index_sequence<kDxgiMemberCount>());
constexpr auto kServedVideo = ServedMembers<EntryTable10::Video>(std::make_index_sequence<kVideoMemberCount>());
constexpr auto kServedExtension =
    ServedMembers<EntryTable10::Extension>(std::make_index_sequence<kDeviceExtensionEntries>());
constexpr bool kServedVideoViewDestroy = IsDirectMember10<EntryTable10::Other, UINT(OtherEntry10::DestroyView)>();
constexpr bool kServedRetrieve = IsDirectMember10<EntryTable10::Other, UINT(OtherEntry10::RetrieveSubObject)>();

#define TDN_NAME(name) #name,
#define TDN_TYPED_NAME(name, type) #name,
const char* const kDeviceNames[] = {TDN_DEVICE_MEMBERS(TDN_NAME)};
const char* const kVideoNames[] = {TDN_VIDEO_MEMBERS(TDN_TYPED_NAME)};
const char* const kDxgiNames[] = {TDN_DXGI_MEMBERS(TDN_TYPED_NAME)};
#undef TDN_NAME
#undef TDN_TYPED_NAME

bool DeviceServed(DeviceMember m) {
    const std::string part = PartName(kDeviceNames[UINT(m)]);
    // The recycling deferred-context creation is the plain creation.
    const std::string served = part == "RecycleCreateDeferredContext" ? "CreateDeferredContext" : part;
    for (UINT k = 0; k < kDeviceMemberCount; ++k) {
        if (served == kDeviceNames[k]) return kServedDevice[k];
    }
    return kServedDevice[UINT(m)];
}

struct Row {
    UINT gate, slot;
    DeviceMember member;
    DeviceRowKind kind;
    Call call;
};
#define TDN_ROW(gate, slot, member, type) \
    {gate, slot, DeviceMember::member, DeviceRowKind::Always, &ZeroCall<type>::Run},
#define TDN_EXACT(gate, slot, member, type) \
    {gate, slot, DeviceMember::member, DeviceRowKind::Exact, &ZeroCall<type>::Run},
#define TDN_VIA_MAP(gate, slot, member, type) \
    {gate, slot, DeviceMember::member, DeviceRowKind::ViaMap, &ZeroCall<type>::Run},
const Row kRows[] = {TDN_DEVICE_ROWS(TDN_ROW, TDN_EXACT, TDN_VIA_MAP)};
#undef TDN_ROW
#undef TDN_EXACT
#undef TDN_VIA_MAP

// The row whose member the device table holds at `slot` under `iface` (the last one written),
// or null; the map-based rows stay out (no set offers them without settings word 161).
const Row* RowAt(UINT iface, UINT slot) {
    const Row* at = nullptr;
    for (const Row& r : kRows) {
        if (r.slot != slot || r.kind == DeviceRowKind::ViaMap) continue;
        if (r.kind == DeviceRowKind::Exact ? iface == r.gate : iface >= r.gate) at = &r;
    }
    return at;
}

// A DXGI entry given a zeroed argument block whose first field, hDevice, is the device (the
// records of the later DXGI entries are not laid out here; a placeholder reads that field only).
template <typename T>
struct DxgiBlockCall;
template <typename Arg>
struct DxgiBlockCall<HRESULT(APIENTRY*)(Arg*)> {
    static INT64 Run(void* entry, MgpuDevice10* device) {
        alignas(8) BYTE block[512] = {};
        std::memcpy(block, &device, sizeof device);
        return reinterpret_cast<HRESULT(APIENTRY*)(Arg*)>(entry)(reinterpret_cast<Arg*>(block));
    }
};
#define TDN_CALL(name, type) &DxgiBlockCall<type>::Run,
const Call kDxgiCalls[] = {TDN_DXGI_MEMBERS(TDN_CALL)};
#undef TDN_CALL
#define TDN_CALL(name, type) &ZeroCall<type>::Run,
const Call kVideoCalls[] = {TDN_VIDEO_MEMBERS(TDN_CALL)};
#undef TDN_CALL

// ---------------------------------------------------------------------------------------------
// Devices on the simulated machine.
// ---------------------------------------------------------------------------------------------
enum class Machine { Linked, Kmd2000, Monitor };

struct MadeDevice {
    std::unique_ptr<simrt::Machine> machine;
    std::unique_ptr<simrt::Runtime> runtime;
    MgpuDevice10* device = nullptr;

    // The runtime's device table entry at slot k, its DXGI entry at k.
    void* DeviceEntry(UINT k) const { return const_cast<void*>(runtime->DeviceFuncEntry(k)); }
    void* DxgiEntry(UINT k) const { return const_cast<void*>(runtime->DxgiEntry(k)); }
    D3D10DDI_HDEVICE Handle() const { return runtime->Device(); }
};

// The module's description of the device it made.
std::string DeviceLine() {
    for (const std::string& line : tdnwin32::DebugOutput()) {
        if (line.rfind("zuvtdn64: device ", 0) == 0) return line;
    }
    return std::string();
}

// A device of the module on a linked pair (the calling-thread set), on a linked pair whose kernel
// driver has interface 0x2000 (the locked set), or on a switchable pair with a GPU monitor (the
// locked set); no worker threads.
void Make(MadeDevice& made, Machine kind, UINT iface, UINT version, const char* set) {
    made.machine = std::make_unique<simrt::Machine>();
    ASSERT_TRUE(made.machine->Ready());
    simkmd::Install();
    if (kind == Machine::Monitor) {
        tdnwin32::SetHostExecutable(u"C:\\Games\\Switchable.exe");
        simkmd::SetTopology(simkmd::MigrationTopology());
        simkmd::SetGpuAvailability(12);
        tdntest::SetTdnText(kObGpuPreference, "2");
        tdntest::SetTdnText(kHighPerfGpu, "1");
    } else {
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Topology topology = simkmd::LinkedTopology(2);
        if (kind == Machine::Kmd2000) {
            topology.flags |= 1u << 9;
            topology.kmdInterfaceVersion = 0x2000;
        }
        simkmd::SetTopology(topology);
    }
    tdntest::SetTdnText(kEpMtEnable, "0");
    tdntest::SetTdnText(kGpuMtWorkerCount, "0");
    simgpu::SetSupportedVersions({UINT64(0xA0001) << 32, UINT64(0xB0009) << 32, UINT64(0xB0023) << 32,
                                  UINT64(0xB0025) << 32, UINT64(0xB0027) << 32});
    tdnwin32::ClearDebugOutput();
    simrt::RuntimeOptions options;
    options.openAdapter = &OpenAdapter10_2;
    options.deviceInterface = iface;
    options.deviceVersion = version;
    made.runtime = std::make_unique<simrt::Runtime>(options);
    ASSERT_EQ(made.runtime->Start(), S_OK) << [] {
        std::string text;
        for (const std::string& line : tdnwin32::DebugOutput()) text += line;
        return text;
    }();
    ASSERT_NE(DeviceLine().find(std::string("entry set ") + set + ","), std::string::npos) << DeviceLine();
    made.device = static_cast<MgpuDevice10*>(made.runtime->Device().pDrvPrivate);
}

void Unmake(MadeDevice& made, bool destroyed = false) {
    if (made.runtime && !destroyed) {
        EXPECT_EQ(made.runtime->DestroyDevice(), S_OK);
        EXPECT_EQ(simgpu::LiveDevices(), 0u);
        EXPECT_FALSE(made.runtime->CallbacksOverlapped());
    }
    made.runtime.reset();
    made.machine.reset();
}

// ---------------------------------------------------------------------------------------------
// Calls made while another thread is held in the driver inside DeviceLock.
// ---------------------------------------------------------------------------------------------
struct Probe {
    std::string what;
    std::function<void()> call;
    bool waits;
};

// A 4x4 staging texture the maps read and write.
simrt::Resource Staging(simrt::Runtime& rt) {
    return rt.CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, 0, nullptr, D3D10_DDI_USAGE_STAGING,
                              D3D10_DDI_CPU_ACCESS_WRITE | D3D10_DDI_CPU_ACCESS_READ);
}

// Holds a call of the locked set in the driver, inside DeviceLock: a Draw where the set serves
// draws and one reaches a driver, else the destroy of a staging texture (a member always locked
// that always reaches the drivers). Returns the thread that made the call, with the call held.
std::thread HoldInsideTheLock(MadeDevice& made) {
    static bool drawsReachTheDriver = IsDirectMember10<EntryTable10::Device, UINT(DeviceMember::Draw)>();
    auto heldSoon = [](std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (simgpu::HeldCalls() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return simgpu::HeldCalls() > 0;
    };
    if (drawsReachTheDriver) {
        simgpu::HoldCalls("Draw");
        std::thread drawer([&made] {
            reinterpret_cast<PFND3D10DDI_DRAW>(made.DeviceEntry(7))(made.Handle(), 3u, 0u);
        });
        if (heldSoon(1s)) return drawer;
        simgpu::ReleaseHeldCalls();
        drawer.join();
        drawsReachTheDriver = false;
    }
    simrt::Resource victim = Staging(*made.runtime);
    EXPECT_TRUE(victim);
    simgpu::HoldCalls("DestroyResource");
    std::thread destroyer([&made, victim] { made.runtime->Funcs().pfnDestroyResource(made.Handle(), victim.handle); });
    EXPECT_TRUE(heldSoon(5s)) << "the destroy is held in the driver";
    return destroyer;
}

// With a call held inside DeviceLock, runs the probes (`batch` at a time) each on a thread of its
// own and sees which are still waiting once those that should not wait have ended; then lets the
// held call go and waits for every probe.
void RunHeld(MadeDevice& made, const std::vector<Probe>& probes, size_t batch = 48) {
    for (size_t first = 0; first < probes.size(); first += batch) {
        const size_t last = std::min(probes.size(), first + batch);
        std::thread holder = HoldInsideTheLock(made);
        ASSERT_GE(simgpu::HeldCalls(), 1u);

        std::vector<std::unique_ptr<std::atomic<bool>>> done;
        std::vector<std::thread> threads;
        for (size_t k = first; k < last; ++k) {
            done.push_back(std::make_unique<std::atomic<bool>>(false));
            std::atomic<bool>* flag = done.back().get();
            threads.emplace_back([flag, &probes, k] {
                probes[k].call();
                flag->store(true);
            });
        }
        // Those that should not wait end well within the bound; a short while longer shows the
        // others still waiting.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto freeOnesDone = [&] {
            for (size_t k = first; k < last; ++k) {
                if (!probes[k].waits && !done[k - first]->load()) return false;
            }
            return true;
        };
        while (!freeOnesDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        for (size_t k = first; k < last; ++k) {
            EXPECT_EQ(!done[k - first]->load(), probes[k].waits) << probes[k].what;
        }
        simgpu::ReleaseHeldCalls();
        holder.join();
        for (std::thread& t : threads) t.join();
    }
}

std::string Hex(UINT v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

class LockedEntries : public ::testing::Test {
protected:
    // The module's code is linked in: the policy's factory registers as the loaded module's
    // start-up would have it.
    void SetUp() override { RegisterBasePolicy(); }
    void TearDown() override {
        simgpu::ReleaseHeldCalls();
        Unmake(locked_);
        Unmake(direct_);
    }
    MadeDevice direct_, locked_;
};

// Every slot of the device, DXGI, video and extension tables against the lists: the slots without
// a locked member hold the calling-thread set's own entry, every other slot another entry, the
// slots of one member one entry; and every member without an entry of its own yet (its
// placeholder) waits for a call held inside DeviceLock exactly as its kind says, on a device without a GPU
// monitor and on one with.
TEST_F(LockedEntries, TheTablesHoldEachMemberByItsLockKind) {
    const struct {
        Machine machine;
        UINT iface, version;
        bool monitor;
    } cases[] = {
        {Machine::Kmd2000, 0xA0001, 0, false},
        {Machine::Kmd2000, 0xB0023, 0x50000, false},
        {Machine::Kmd2000, 0xB0027, 0, false},
        {Machine::Monitor, 0xB0025, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("interface " + Hex(c.iface) + (c.monitor ? " with a monitor" : ""));
        // The calling-thread set's tables under the same interface.
        Make(direct_, Machine::Linked, c.iface, c.version, "DirectDdi10");
        ASSERT_FALSE(HasFatalFailure());
        std::vector<void*> directDevice(kDeviceFuncEntries), directDxgi(kDxgiFuncEntries);
        for (UINT k = 0; k < kDeviceFuncEntries; ++k) directDevice[k] = direct_.DeviceEntry(k);
        for (UINT k = 0; k < kDxgiFuncEntries; ++k) directDxgi[k] = direct_.DxgiEntry(k);
        std::vector<void*> directExtension(direct_.device->DeviceExtensionTable,
                                           direct_.device->DeviceExtensionTable + kDeviceExtensionEntries);
        std::vector<void*> directVideo(kVideoFuncEntries), lockedVideo(kVideoFuncEntries);
        D3D11_1DDI_RETRIEVESUBOBJECT_PARAMS request = {};
        request.pVideoFuncs = reinterpret_cast<D3D11_1DDI_VIDEODEVICEFUNCS*>(directVideo.data());
        if (c.iface >= 0xB000F) FillVideoFuncsDirect(direct_.device, &request);
        Unmake(direct_);

        Make(locked_, c.machine, c.iface, c.version, "LockedDdi10");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(locked_.device->HasGpuMonitor() != FALSE, c.monitor);
        request.pVideoFuncs = reinterpret_cast<D3D11_1DDI_VIDEODEVICEFUNCS*>(lockedVideo.data());
        if (c.iface >= 0xB000F) FillVideoFuncsLocked(locked_.device, &request);
        MgpuDevice10* device = locked_.device;
        std::vector<Probe> probes;
        auto check = [&](const std::string& what, Kind kind, void* entry, void* direct, bool served, Call call) {
            SCOPED_TRACE(what);
            ASSERT_NE(kind, Kind::Unknown) << "not in any list";
            ASSERT_FALSE(SentinelTables::Unset(entry) || simrt::IsTableSentinel(entry));
            if (kind == Kind::Direct) {
                EXPECT_EQ(entry, direct);
            } else if (kind != Kind::Forward) {
                EXPECT_NE(entry, direct);
            }
            if (!served && call && kind != Kind::Direct) {
                probes.push_back({what, [call, entry, device] { call(entry, device); }, Waits(kind, c.monitor)});
            }
        };

        std::vector<std::pair<std::string, void*>> byMember;
        for (UINT k = 0; k < kDeviceFuncEntries; ++k) {
            const Row* row = RowAt(device->DdiInterface, k);
            if (!row) {
                EXPECT_TRUE(simrt::IsTableSentinel(locked_.DeviceEntry(k))) << "device " << k;
                continue;
            }
            const std::string name = kDeviceNames[UINT(row->member)];
            check("device " + std::to_string(k) + " " + name, KindOf(name), locked_.DeviceEntry(k), directDevice[k],
                  DeviceServed(row->member), name == "DestroyDevice" ? nullptr : row->call);
            byMember.push_back({PartName(name), locked_.DeviceEntry(k)});
        }
        // One member, one entry, wherever the slots share a form.
        for (const char* shared : {"ResourceMap", "ResourceUnmap"}) {
            void* first = nullptr;
            for (const auto& [name, entry] : byMember) {
                if (name != shared) continue;
                if (!first) first = entry;
                EXPECT_EQ(entry, first) << shared;
            }
            EXPECT_NE(first, nullptr) << shared;
        }
        for (UINT k = 0; k < kDxgiFuncEntries; ++k) {
            void* entry = locked_.DxgiEntry(k);
            if (!directDxgi[k] || simrt::IsTableSentinel(directDxgi[k])) {
                EXPECT_EQ(entry, directDxgi[k]) << "dxgi " << k;
                continue;
            }
            UINT m = 0;
            while (m < kDxgiMemberCount && EntrySet10Of(EntrySetKind::Locked)->Dxgi[m] != entry) ++m;
            ASSERT_LT(m, kDxgiMemberCount) << "dxgi " << k << " holds a member of the set";
            check("dxgi " + std::to_string(k) + " " + kDxgiNames[m], KindOf(kDxgiNames[m]), entry, directDxgi[k],
                  kServedDxgi[m], kDxgiCalls[m]);
        }
        for (UINT k = 0; k < kDeviceExtensionEntries; ++k) {
            void* entry = device->DeviceExtensionTable[k];
            if (k == 64) {
                EXPECT_EQ(entry, nullptr);
                continue;
            }
            if (k == 68 || k == 69) {
                // The map and unmap members themselves.
                EXPECT_EQ(entry, locked_.DeviceEntry(k == 68 ? 10 : 9)) << "extension " << k;
                continue;
            }
            check("extension " + std::to_string(k), ExtensionKind(k), entry, directExtension[k], kServedExtension[k],
                  &ZeroCall<PFNTDN_EXTENSIONENTRY>::Run);
        }
        if (c.iface >= 0xB000F) {
            for (UINT k = 0; k < kVideoFuncEntries; ++k) {
                void* entry = lockedVideo[k];
                if (!entry) {
                    EXPECT_EQ(directVideo[k], nullptr) << "video " << k << " is not written at this interface";
                    continue;
                }
                UINT m = 0;
                while (m < kVideoMemberCount && EntrySet10Of(EntrySetKind::Locked)->Video[m] != entry) ++m;
                ASSERT_LT(m, kVideoMemberCount) << "video " << k << " holds a member of the set";
                const bool viewDestroy = PartName(kVideoNames[m]) == "DestroyView";
                check("video " + std::to_string(k) + " " + kVideoNames[m], KindOf(kVideoNames[m]), entry,
                      directVideo[k], viewDestroy ? kServedVideoViewDestroy : kServedVideo[m], kVideoCalls[m]);
            }
        }
        if (!kServedRetrieve) {
            void* retrieve = reinterpret_cast<void*>(EntrySet10Of(EntrySetKind::Locked)->RetrieveSubObject);
            probes.push_back({"RetrieveSubObject",
                              [retrieve, device] { ZeroCall<PFND3D10DDI_RETRIEVESUBOBJECT>::Run(retrieve, device); },
                              true});
        }
        RunHeld(locked_, probes);
        Unmake(locked_);
    }
}

// A call through the runtime's device table at `slot`, of the slot's entry type.
template <typename T, typename... A>
auto Slot(MadeDevice& made, UINT slot, A... args) {
    return reinterpret_cast<T>(made.DeviceEntry(slot))(made.Handle(), args...);
}

// The quality levels of a format at four samples, in the slot's form of the device's interface.
UINT QualityLevels(MadeDevice& made, DXGI_FORMAT format) {
    UINT levels = 0xDEAD;
    if (made.device->DdiInterface >= 0xB0010) {
        Slot<PFND3DWDDM1_3DDI_CHECKMULTISAMPLEQUALITYLEVELS>(made, 96, format, 4u, 0u, &levels);
    } else {
        Slot<PFND3D10DDI_CHECKMULTISAMPLEQUALITYLEVELS>(made, 96, format, 4u, &levels);
    }
    return levels;
}

// The flush of the device's interface, without arguments past the device.
INT64 FlushOf(MadeDevice& made) { return RowAt(made.device->DdiInterface, 48)->call(made.DeviceEntry(48), made.device); }

// The counter query with every answer taken.
void AskCounter(MadeDevice& made) {
    D3D10DDI_COUNTER_TYPE type{};
    UINT active = 0, nameLength = 16, unitsLength = 16, descLength = 16;
    char name[16] = {}, units[16] = {}, desc[16] = {};
    Slot<PFND3D10DDI_CHECKCOUNTER>(made, 98, D3D10DDI_QUERY(0x40000000), &type, &active, name, &nameLength, units,
                                   &unitsLength, desc, &descLength);
}

// Which members wait for a call held in the driver inside DeviceLock, called with
// real arguments through the runtime's tables: the creations only with a GPU monitor (the 10.0
// creation also for a primary or the present bind bit), the maps, the DXGI members, the draws and
// the nop slots always, the format and counter queries never; the monitor's switch waits.
TEST_F(LockedEntries, EachLockKindWaitsForAHeldCallAsListed) {
    const struct {
        Machine machine;
        UINT iface;
        bool monitor;
    } cases[] = {
        {Machine::Kmd2000, 0xA0001, false},
        {Machine::Kmd2000, 0xB0023, false},
        {Machine::Monitor, 0xB0025, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("interface " + Hex(c.iface) + (c.monitor ? " with a monitor" : ""));
        Make(locked_, c.machine, c.iface, 0, "LockedDdi10");
        ASSERT_FALSE(HasFatalFailure());
        MadeDevice& made = locked_;
        simrt::Runtime& rt = *made.runtime;
        const bool ten = c.iface < 0xB0000;
        simrt::Resource staging = Staging(rt);
        ASSERT_TRUE(staging);
        std::vector<simrt::Resource> created;
        std::mutex madeLock;
        auto create = [&](UINT bind, bool primary) {
            D3D11DDIARG_CREATERESOURCE args = {};
            D3D10DDI_MIPINFO mip = {4, 4, 1, 4, 4, 1};
            DXGI_DDI_PRIMARY_DESC primaryDesc = {};
            args.pMipInfoList = &mip;
            args.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
            args.Usage = D3D10_DDI_USAGE_DEFAULT;
            args.BindFlags = bind;
            args.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
            args.SampleDesc.Count = 1;
            args.MipLevels = 1;
            args.ArraySize = 1;
            if (primary) args.pPrimaryDesc = &primaryDesc;
            simrt::Resource r = rt.CreateResource(args);
            std::lock_guard<std::mutex> g(madeLock);
            created.push_back(r);
        };
        std::vector<Probe> probes = {
            {"create", [&] { create(D3D10_DDI_BIND_SHADER_RESOURCE, false); }, c.monitor},
            {"create bound for presenting", [&] { create(0x80, false); }, c.monitor || ten},
            {"create of a primary", [&] { create(D3D10_DDI_BIND_RENDER_TARGET, true); }, c.monitor || ten},
            {"map and unmap",
             [&] {
                 D3D10DDI_MAPPED_SUBRESOURCE m = {};
                 rt.Funcs().pfnResourceMap(made.Handle(), staging.handle, 0, D3D10_DDI_MAP_READ, 0, &m);
                 rt.Funcs().pfnResourceUnmap(made.Handle(), staging.handle, 0);
             },
             true},
            {"open of nothing",
             [&] {
                 D3D10DDIARG_OPENRESOURCE args = {};
                 rt.Funcs().pfnOpenResource(made.Handle(), &args, D3D10DDI_HRESOURCE{}, D3D10DDI_HRTRESOURCE{});
             },
             true},
            {"staging busy", [&] { rt.Funcs().pfnResourceIsStagingBusy(made.Handle(), staging.handle); }, true},
            {"draw of nothing", [&] { Slot<PFND3D10DDI_DRAW>(made, 7, 0u, 0u); }, true},
            {"flush", [&] { FlushOf(made); }, true},
            {"text filter size", [&] { Slot<PFND3D10DDI_SETTEXTFILTERSIZE>(made, 100, 1u, 1u); }, true},
            {"gamma caps",
             [&] {
                 DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS args = {};
                 DXGI_GAMMA_CONTROL_CAPABILITIES caps = {};
                 args.hDevice = rt.DxgiDevice();
                 args.pGammaCapabilities = &caps;
                 rt.Dxgi().pfnGetGammaCaps(&args);
             },
             true},
            {"format support",
             [&] {
                 UINT support = 0;
                 Slot<PFND3D10DDI_CHECKFORMATSUPPORT>(made, 95, DXGI_FORMAT_R8G8B8A8_UNORM, &support);
             },
             false},
            {"multisample levels", [&] { QualityLevels(made, DXGI_FORMAT_R8G8B8A8_UNORM); }, false},
            {"counter", [&] { AskCounter(made); }, false},
        };
        if (c.monitor) {
            probes.push_back({"switch to GPU 0", [&] { made.device->SwitchGpuMode(made.device, 1); }, true});
        }
        RunHeld(made, probes, 1);
        // The nop slot reached no GPU's driver.
        for (const simgpu::Call& call : simgpu::Log()) EXPECT_NE(call.function, "SetTextFilterSize");
        for (simrt::Resource& r : created) {
            if (r.handle.pDrvPrivate) rt.DestroyResource(r);
        }
        rt.DestroyResource(staging);
        Unmake(locked_);
    }
}

// DestroyDevice takes no lock: while it is held in a GPU's driver, a member that waits for
// DeviceLock (the nop slot) ends at once.
TEST_F(LockedEntries, DestroyDeviceNeverTakesTheDeviceLock) {
    for (const Machine machine : {Machine::Kmd2000, Machine::Monitor}) {
        Make(locked_, machine, 0xB0023, 0, "LockedDdi10");
        ASSERT_FALSE(HasFatalFailure());
        simgpu::HoldCalls("DestroyDevice");
        HRESULT destroyed = E_FAIL;
        std::thread destroyer([&] { destroyed = locked_.runtime->DestroyDevice(); });
        for (int i = 0; i < 2000 && simgpu::HeldCalls() == 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_GE(simgpu::HeldCalls(), 1u) << "the vendor device's destruction is held";
        std::atomic<bool> done{false};
        std::thread caller([&] {
            Slot<PFND3D10DDI_SETTEXTFILTERSIZE>(locked_, 100, 1u, 1u);
            done = true;
        });
        for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(done.load()) << "the nop slot waited for a lock DestroyDevice holds";
        simgpu::ReleaseHeldCalls();
        caller.join();
        destroyer.join();
        EXPECT_EQ(destroyed, S_OK);
        EXPECT_EQ(simgpu::LiveDevices(), 0u);
        Unmake(locked_, true);
    }
}

// The runtime's tables of a made device, filled again with another set's entries.
void FillTablesWith(MadeDevice& made, EntrySetKind kind, UINT version) {
    D3D10DDIARG_CREATEDEVICE args = {};
    args.Interface = made.device->DdiInterface;
    args.Version = version;
    args.p11DeviceFuncs = const_cast<D3D11DDI_DEVICEFUNCS*>(&made.runtime->Funcs());
    args.DXGIBaseDDI.pDXGIDDIBaseFunctions =
        reinterpret_cast<DXGI_DDI_BASE_FUNCTIONS*>(const_cast<DXGI1_1_DDI_BASE_FUNCTIONS*>(&made.runtime->Dxgi()));
    FillDeviceFuncs(made.device, &args, *EntrySet10Of(kind));
}

// What the members answer is what the calling-thread set's members answer on the same device:
// the DXGI results and capabilities, the maps' bytes, the creations, the present, the flush
// and the errors reported to the runtime.
TEST_F(LockedEntries, ResultsPassThroughUnchanged) {
    struct Answers {
        std::vector<INT64> values;
        std::vector<uint8_t> bytes;
        std::vector<HRESULT> errors;
    };
    auto run = [](MadeDevice& made) {
        Answers a;
        simrt::Runtime& rt = *made.runtime;
        const size_t errorsBefore = rt.Errors().size();
        DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS gamma = {};
        DXGI_GAMMA_CONTROL_CAPABILITIES caps = {};
        gamma.hDevice = rt.DxgiDevice();
        gamma.pGammaCapabilities = &caps;
        a.values.push_back(rt.Dxgi().pfnGetGammaCaps(&gamma));
        const auto* capsBytes = reinterpret_cast<const uint8_t*>(&caps);
        a.bytes.insert(a.bytes.end(), capsBytes, capsBytes + sizeof caps);
        gamma.pGammaCapabilities = nullptr;
        a.values.push_back(rt.Dxgi().pfnGetGammaCaps(&gamma));
        a.values.push_back(DxgiZeroCall<PFNDDXGIDDI_SETDISPLAYMODE>::Run(made.DxgiEntry(2), made.device));
        // A staging texture written and read back through the maps.
        simrt::Resource staging = Staging(rt);
        a.values.push_back(staging.hr);
        D3D10DDI_MAPPED_SUBRESOURCE m = {};
        rt.Funcs().pfnResourceMap(made.Handle(), staging.handle, 0, D3D10_DDI_MAP_WRITE, 0, &m);
        a.values.push_back(m.pData != nullptr);
        for (UINT y = 0; m.pData && y < 4; ++y) {
            for (UINT x = 0; x < 16; ++x) static_cast<BYTE*>(m.pData)[y * m.RowPitch + x] = BYTE(y * 16 + x + 1);
        }
        rt.Funcs().pfnResourceUnmap(made.Handle(), staging.handle, 0);
        m = {};
        rt.Funcs().pfnResourceMap(made.Handle(), staging.handle, 0, D3D10_DDI_MAP_READ, 0, &m);
        a.values.push_back(m.RowPitch);
        for (UINT y = 0; m.pData && y < 4; ++y) {
            const auto* row = static_cast<const uint8_t*>(m.pData) + y * m.RowPitch;
            a.bytes.insert(a.bytes.end(), row, row + 16);
        }
        rt.Funcs().pfnResourceUnmap(made.Handle(), staging.handle, 0);
        a.values.push_back(rt.Funcs().pfnResourceIsStagingBusy(made.Handle(), staging.handle));
        // A map of nothing, and a creation whose allocation the runtime refuses.
        rt.Funcs().pfnResourceMap(made.Handle(), D3D10DDI_HRESOURCE{}, 0, D3D10_DDI_MAP_READ, 0, &m);
        rt.FailCallback("AllocateCb");
        simrt::Resource refused = rt.CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
        a.values.push_back(refused.hr);
        simrt::Resource target = rt.CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
        a.values.push_back(target.hr);
        a.values.push_back(rt.Present(target));
        a.values.push_back(FlushOf(made));
        const std::vector<HRESULT> errors = rt.Errors();
        a.errors.assign(errors.begin() + std::ptrdiff_t(errorsBefore), errors.end());
        if (target.handle.pDrvPrivate) rt.DestroyResource(target);
        if (refused.handle.pDrvPrivate) rt.DestroyResource(refused);
        rt.DestroyResource(staging);
        return a;
    };
    Make(locked_, Machine::Kmd2000, 0xB0023, 0x50000, "LockedDdi10");
    ASSERT_FALSE(HasFatalFailure());
    const Answers locked = run(locked_);
    FillTablesWith(locked_, EntrySetKind::Direct, 0x50000);
    ASSERT_NE(locked_.DeviceEntry(9), EntrySet10Of(EntrySetKind::Locked)->Extension[69]) << "the direct set's unmap";
    const Answers direct = run(locked_);
    EXPECT_EQ(locked.values, direct.values);
    EXPECT_EQ(locked.bytes, direct.bytes);
    EXPECT_EQ(locked.errors, direct.errors);
    EXPECT_FALSE(direct.errors.empty());
}

}  // namespace
}  // namespace tdn
