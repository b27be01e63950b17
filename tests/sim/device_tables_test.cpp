// Device creation in the simulated platform: each GPU's own interface list, the table forms
// of every interface, entries a GPU leaves null, the record of what each CreateDevice received,
// and the runtime's sentinel-filled tables and version-long callback tables.
#include "sim_fixture.h"
#include "simgpu/device_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// OptionsOn registers this path for GPU 1 and then opens the adapter under the same string. Both
// uses must name the same path, or the adapter would not be tied to GPU 1's own lists.
constexpr char kGpu1Driver[] = "C:\\Drivers\\Gpu1\\zuvuxp64.dll";

// Puts the interface in the high 32 bits and leaves the low half zero, so 0xB0027 becomes
// 0x000B002700000000. The cast comes before the shift because shifting a 32-bit value by 32 is
// undefined.
UINT64 Listed(UINT iface) { return UINT64(iface) << 32; }

// A runtime whose adapter is opened on GPU `gpu` at a device interface and build.
simrt::RuntimeOptions OptionsOn(unsigned gpu, UINT iface, UINT version = 0) {
    // Only GPU 1 is special-cased. Any other number keeps the adapter opening of DriverOptions,
    // which the tests below use as GPU 0.
    simrt::RuntimeOptions o = simtest::DriverOptions();
    o.deviceInterface = iface;
    o.deviceVersion = version;
    if (gpu == 1) {
        // The path is registered while the options are built, so it is in place before Start can
        // call openAdapter.
        simgpu::SetGpuForModulePath(kGpu1Driver, 1);
        o.openAdapter = [](D3D10DDIARG_OPENADAPTER* a) { return simgpu::OpenAdapter10_2(a, kGpu1Driver); };
    }
    return o;
}

// A null entry and a sentinel are different outcomes, and neither counts as filled: null is an
// entry left empty, while the sentinel is what the runtime put there beforehand and nobody
// overwrote.
bool Filled(const void* entry) { return entry && !simrt::IsTableSentinel(entry); }

TEST(SimDeviceTables, EachGpuAnswersFromItsOwnInterfaceList) {
    simrt::Machine machine;
    // The order matters as well as the content: the query below expects 0xB0027 as its first
    // element.
    simgpu::SetGpuSupportedVersions(1, {Listed(0xB0027), Listed(0xB0010)});
    EXPECT_EQ(simgpu::GpuSupportedVersions(0), simgpu::SupportedVersions());

    simrt::Runtime gpu1(OptionsOn(1, 0xB0027));
    ASSERT_EQ(gpu1.Start(), S_OK);
    // Goes in as the capacity of list and comes back as the number of versions written, here 2 of
    // 4.
    UINT32 n = 4;
    UINT64 list[4] = {};
    ASSERT_EQ(gpu1.AdapterFuncs().pfnGetSupportedVersions(gpu1.OpenArgs().hAdapter, &n, list), S_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(list[0], Listed(0xB0027));

    // GPU 0 keeps the machine-wide list, which does not hold 2.6.
    simrt::Runtime gpu0(OptionsOn(0, 0xB0027));
    EXPECT_EQ(gpu0.Start(), E_NOTIMPL);
    // Dropping GPU 1's own list makes it answer from the machine-wide one again.
    simgpu::ClearGpuSupportedVersions(1);
    EXPECT_EQ(simgpu::GpuSupportedVersions(1), simgpu::SupportedVersions());
}

TEST(SimDeviceTables, DxgiTablesFollowTheInterfaceAndBuild) {
    // `entries` is how many leading slots the driver owns. The build can move it within one
    // interface: 0xA0001 gives 7 slots at 0x1778 and 8 at 0x1779.
    struct Case {
        UINT iface;
        UINT version;
        unsigned entries;
    } cases[] = {
        {0xA0001, 0x1778, 7}, {0xA0001, 0x1779, 8}, {0xB0009, 9, 8},   {0xB000F, 0, 11},
        {0xB0010, 0, 18},     {0xB0021, 0, 21},     {0xB0022, 0, 22}, {0xB0027, 0x50000, 22},
    };
    for (const Case& c : cases) {
        // The trace prints the interface in decimal, so 0xA0001 shows up as 655361.
        SCOPED_TRACE(std::to_string(c.iface) + "/" + std::to_string(c.version));
        simrt::Machine machine;
        simgpu::SetSupportedVersions({Listed(c.iface)});
        simrt::Runtime rt(OptionsOn(0, c.iface, c.version));
        ASSERT_EQ(rt.Start(), S_OK);
        for (unsigned k = 0; k < 22; ++k) {
            // Slots 13 and 15 are left unchecked when they lie inside the form, because neither
            // branch takes them. With 18 entries slot 13 is skipped; with 11 entries it is past
            // the end and must still hold the sentinel.
            if (k < c.entries && k != 13 && k != 15) {
                EXPECT_TRUE(Filled(rt.DxgiEntry(k))) << k;
            } else if (k >= c.entries) {
                EXPECT_TRUE(simrt::IsTableSentinel(rt.DxgiEntry(k))) << k;
            }
        }
    }
}

TEST(SimDeviceTables, ChosenEntriesStayNullOnTheirGpuOnly) {
    simrt::Machine machine;
    // Both GPUs answer from this one list, so any difference between their tables comes from the
    // null entries chosen for GPU 1.
    simgpu::SetSupportedVersions({Listed(0xB0027)});
    // Index 500 lies past the 176 entries of this interface's table. It must have no effect, and
    // the loop below expects exactly 7 and 174 to be null.
    simgpu::SetNullDeviceEntries(1, {7, 174, 500});
    // Slot 21 is the last of the 22 in this interface's DXGI table, so the end of the table is
    // covered too.
    simgpu::SetNullDxgiEntries(1, {9, 21});

    simrt::Runtime gpu1(OptionsOn(1, 0xB0027));
    ASSERT_EQ(gpu1.Start(), S_OK);
    for (unsigned k = 0; k < 176; ++k) {
        if (k == 7 || k == 174) {
            EXPECT_EQ(gpu1.DeviceFuncEntry(k), nullptr) << k;
        } else {
            EXPECT_TRUE(Filled(gpu1.DeviceFuncEntry(k))) << k;
        }
    }
    EXPECT_EQ(gpu1.DxgiEntry(9), nullptr);
    EXPECT_EQ(gpu1.DxgiEntry(21), nullptr);
    EXPECT_TRUE(Filled(gpu1.DxgiEntry(10)));

    // Started in the same machine while the rules for GPU 1 are still set, which shows that they
    // are kept per GPU.
    simrt::Runtime gpu0(OptionsOn(0, 0xB0027));
    ASSERT_EQ(gpu0.Start(), S_OK);
    EXPECT_TRUE(Filled(gpu0.DeviceFuncEntry(7)));
    EXPECT_TRUE(Filled(gpu0.DeviceFuncEntry(174)));
    EXPECT_TRUE(Filled(gpu0.DxgiEntry(21)));
}

TEST(SimDeviceTables, LaterFormsStillDrawAndFlush) {
    simrt::Machine machine;
    simgpu::SetSupportedVersions({Listed(0xB0027)});
    simrt::Runtime rt(OptionsOn(0, 0xB0027));
    ASSERT_EQ(rt.Start(), S_OK);
    // Funcs() is typed for another form of the table. Reading it through this struct is valid only
    // because the device was started at 0xB0027, whose longer form the driver filled.
    const auto& f = *reinterpret_cast<const D3DWDDM2_6DDI_DEVICEFUNCS*>(&rt.Funcs());
    // Two results are checked: the value this form of Flush returns, inside the lambda, and the
    // HRESULT with which Step reports errors raised during the call.
    EXPECT_EQ(rt.Step([&] { EXPECT_TRUE(f.pfnFlush(rt.Device(), 0, 0)); }), S_OK);
    EXPECT_EQ(rt.Step([&] { f.pfnDeviceFunc175(rt.Device(), D3D10DDI_HRESOURCE{}, 1, 2, 3, 4); }), S_OK);
    EXPECT_EQ(simgpu::CallCount("Flush"), 1u);
    EXPECT_EQ(simgpu::CallCount("DeviceFunc175"), 1u);
}

TEST(SimDeviceTables, EveryCreateDeviceIsRecordedWithItsArguments) {
    simrt::Machine machine;
    simgpu::SetSupportedVersions({Listed(0xB0023)});
    simrt::RuntimeOptions o = OptionsOn(0, 0xB0023, 0x50000);
    // A nonzero value, so that the recorded Flags cannot pass by being a default zero.
    o.createFlags = 1;
    simrt::Runtime rt(o);
    ASSERT_EQ(rt.Start(), S_OK);
    std::vector<simgpu::CreateDeviceArgs> log = simgpu::CreateDeviceLog();
    ASSERT_EQ(log.size(), 1u);
    const simgpu::CreateDeviceArgs& a = log[0];
    EXPECT_EQ(a.result, S_OK);
    EXPECT_NE(a.device, 0u);
    EXPECT_EQ(a.Interface, 0xB0023u);
    EXPECT_EQ(a.Version, 0x50000u);
    EXPECT_EQ(a.Flags, 1u);
    EXPECT_EQ(a.hRTDevice, rt.RuntimeDeviceHandle());
    EXPECT_EQ(a.hDrvDevice, rt.Device().pDrvPrivate);
    // The runtime's device object carries its context handle where each interface keeps it.
    for (size_t offset : {72, 96, 112}) {
        UINT handle = 0;
        // The runtime's device is reached through an untyped pointer, so the handle is copied out
        // by byte offset. All three places must hold it at once, although this device uses a
        // single interface.
        std::memcpy(&handle, static_cast<const uint8_t*>(a.hRTDevice) + offset, sizeof handle);
        EXPECT_EQ(handle, simrt::Runtime::kContextHandle) << offset;
    }
    // The log keeps the table's address as it was passed and, separately, a copy of its entries.
    // This compares the address; the checks on ktCallbacks look at the copy.
    EXPECT_EQ(a.pKTCallbacks, &rt.DeviceCallbacks());
    // The copies reach as far as a 2.3 runtime of build word 5 offers, entry by entry.
    ASSERT_EQ(a.ktCallbacks.size(), 63u);
    EXPECT_EQ(a.ktCallbacks[9], reinterpret_cast<const void*>(rt.DeviceCallbacks().pfnEscapeCb));
    EXPECT_EQ(a.coreCallbacks.size(), 46u);
    EXPECT_EQ(a.dxgiCallbacks.size(), 3u);
    // Takes the first CreateDevice in the log, or an empty Call if there is none.
    const simgpu::Call create = [] {
        for (const simgpu::Call& c : simgpu::Log()) {
            if (c.function == "CreateDevice") return c;
        }
        return simgpu::Call{};
    }();
    for (const char* arg : {"hRTDevice", "pKTCallbacks", "pDeviceFuncs", "hDrvDevice", "pDXGIBaseCallbacks",
                            "pDXGIDDIBaseFunctions", "hRTCoreLayer", "pUMCallbacks", "ppfnRetrieveSubObject"}) {
        EXPECT_TRUE(create.Has(arg)) << arg;
    }
    // Logged arguments are 64-bit numbers, so the pointer is converted through uintptr_t before it
    // is compared.
    EXPECT_EQ(create.Arg("hDrvDevice"), uint64_t(reinterpret_cast<uintptr_t>(rt.Device().pDrvPrivate)));

    // A refused creation is recorded too, without a device, and leaves the tables empty.
    simgpu::ClearCreateDeviceLog();
    // The machine lists only 0xB0023, so asking for 0xB0027 is refused. The log was cleared just
    // before, which leaves this attempt as its single record.
    simrt::Runtime refused(OptionsOn(0, 0xB0027));
    EXPECT_EQ(refused.Start(), E_NOTIMPL);
    log = simgpu::CreateDeviceLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].result, E_NOTIMPL);
    EXPECT_EQ(log[0].device, 0u);
    // Null, not the sentinel: after a refused creation no prefilled table remains to be seen.
    EXPECT_EQ(refused.DeviceFuncEntry(0), nullptr);
}

TEST(SimRuntimeCallbacks, TablesAreAsLongAsTheInterfaceOffers) {
    // `kt`, `core` and `dxgi` are the lengths of the three callback tables. The build counts as
    // well as the interface: 0xB0022 offers 52 kernel thunks at 0x5FFF and 54 at 0x6001.
    struct Case {
        UINT iface;
        UINT version;
        unsigned kt;
        unsigned core;
        unsigned dxgi;
    } cases[] = {
        {0xA0001, 0, 22, 26, 1},      {0xB0009, 9, 22, 40, 1},      {0xB000F, 0, 28, 40, 1},
        {0xB0010, 0, 29, 40, 2},      {0xB0020, 0, 50, 42, 2},      {0xB0022, 0x5FFF, 52, 42, 2},
        {0xB0022, 0x6001, 54, 42, 2}, {0xB0023, 0x46002, 55, 46, 3}, {0xB0023, 0x50000, 63, 46, 3},
        {0xB0025, 0, 63, 46, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.iface) + "/" + std::to_string(c.version));
        simrt::Machine machine;
        // The runtime is never started here. Its callback table is ready after construction, so no
        // driver has to support the interface.
        simrt::Runtime rt(OptionsOn(0, c.iface, c.version));
        // Views the callback struct as a flat array, which relies on its members all being
        // pointers of one size.
        auto* kt = reinterpret_cast<void* const*>(&rt.DeviceCallbacks());
        // The comparison works both ways: entries below the length must be set and those past it
        // null. 65 reaches two entries beyond the longest case, 63.
        for (unsigned k = 0; k < 65; ++k) EXPECT_EQ(kt[k] != nullptr, k < c.kt) << "kernel thunk " << k;
        simgpu::CallbackCounts counts = simgpu::RuntimeCallbackCounts(c.iface, c.version);
        EXPECT_EQ(counts.coreLayer, c.core);
        EXPECT_EQ(counts.dxgi, c.dxgi);
    }
    // A later entry answers and is recorded by its name.
    simrt::Machine machine;
    simrt::Runtime rt(OptionsOn(0, 0xB0025));
    EXPECT_EQ(rt.DeviceCallbacks().pfnEvictCb(rt.RuntimeDeviceHandle(), nullptr), S_OK);
    EXPECT_EQ(rt.CallbackCount("EvictCb"), 1u);
    EXPECT_EQ(rt.DeviceCallbacks().pfnPresentMultiPlaneOverlayCb(rt.RuntimeDeviceHandle(), nullptr), S_OK);
    EXPECT_EQ(rt.CallbackCount("PresentMultiPlaneOverlayCb"), 1u);
}

}  // namespace

namespace {

// The runtime's views of every kind and dimension reach the driver in the record form of the
// device's interface: the driver logs the dimension, the flags word of the forms that have one
// and the record's words as it read them, and keeps views it can place.
TEST(SimDeviceTables, RuntimeViewsReachTheDriverInTheInterfacesForm) {
    // Earlier interfaces have no unordered access views, so `uavWords` is 0 and `uav` makes the
    // loop skip kind 4.
    struct Form {
        UINT iface;
        unsigned srvWords, rtvWords, dsvWords, uavWords;  // the words each kind's form holds
        bool dsvFlags, uav;
    } forms[] = {{0xA0001, 4, 4, 4, 0, false, false},
                 {0xA0002, 4, 4, 4, 0, false, false},
                 {0xB0009, 4, 4, 3, 4, true, true},
                 {0xB000F, 4, 4, 3, 4, true, true},
                 {0xB0020, 6, 4, 3, 4, true, true}};
    // `kind` indexes the entry names below. Words a row does not list are zero, and `kept` tells
    // whether the driver accepts the view.
    struct Case {
        UINT kind, dimension;
        UINT words[5];
        bool kept;
    } cases[] = {
        {1, D3D10DDIRESOURCE_TEXTURE2D, {1, 1, 1, 7}, true},  {1, D3D10DDIRESOURCE_TEXTURE3D, {1, 0, 1}, true},
        {1, D3D10DDIRESOURCE_BUFFER, {2, 3}, true},           {2, D3D10DDIRESOURCE_TEXTURE1D, {1, 1, 2, 1}, true},
        {2, D3D10DDIRESOURCE_TEXTURE2D, {0, 1, 2, 1, 5}, true}, {2, D3D10DDIRESOURCE_TEXTURECUBE, {1, 2, 0, 1}, true},
        {3, D3D10DDIRESOURCE_TEXTURE2D, {1, 1, 1}, true},     {3, D3D10DDIRESOURCE_TEXTURE3D, {0, 0, 1}, false},
        {4, D3D10DDIRESOURCE_TEXTURE2D, {0, 1, 1, 6}, true},  {4, D3D10DDIRESOURCE_BUFFER, {2, 3, 1}, true},
        {2, D3D10DDIRESOURCE_TEXTURE2D, {2, 0, 1, 1}, false},  // a mip the texture lacks
    };
    // Index 0 is a filler, because kinds start at 1.
    const char* const entries[5] = {"", "CreateRenderTargetView", "CreateShaderResourceView", "CreateDepthStencilView",
                                    "CreateUnorderedAccessView"};
    for (const Form& form : forms) {
        SCOPED_TRACE(std::to_string(form.iface));
        simrt::Machine machine;
        simgpu::SetSupportedVersions({Listed(form.iface)});
        simrt::Runtime rt(OptionsOn(0, form.iface));
        ASSERT_EQ(rt.Start(), S_OK);
        const D3D10DDI_MIPINFO mips[2] = {{4, 4, 1, 4, 4, 1}, {2, 2, 1, 2, 2, 1}};
        D3D11DDIARG_CREATERESOURCE args = {};
        args.pMipInfoList = mips;
        args.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
        // The texture is bound for two uses only, yet the cases also expect depth, unordered
        // access and buffer-dimension views of it to be kept.
        args.BindFlags = D3D10_DDI_BIND_SHADER_RESOURCE | D3D10_DDI_BIND_RENDER_TARGET;
        args.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        args.SampleDesc = {1, 0};
        // Only mips 0 and 1 exist, which is why the case whose first word is 2 is not kept.
        args.MipLevels = 2;
        args.ArraySize = 2;
        simrt::Resource texture = rt.CreateResource(args);
        ASSERT_TRUE(texture);
        for (const Case& c : cases) {
            if (c.kind == 4 && !form.uav) continue;
            SCOPED_TRACE(std::string(entries[c.kind]) + " " + std::to_string(c.dimension));
            simrt::ViewArgs v;
            v.kind = c.kind;
            v.dimension = c.dimension;
            // The size comes from the destination, so ViewArgs must not hold more words than the
            // five of a case.
            std::memcpy(v.words, c.words, sizeof v.words);
            // Set for every kind, not just for depth views, so the check below also shows that the
            // other forms do not carry it.
            v.flags = 3;
            // Several cases share an entry name. Without clearing, the search below would find the
            // call of an earlier view.
            simgpu::ClearLog();
            simrt::View view = rt.CreateView(texture, v);
            EXPECT_EQ(bool(view), c.kept);
            std::vector<simgpu::Call> log = simgpu::Log(0);
            auto made = std::find_if(log.begin(), log.end(),
                                     [&](const simgpu::Call& call) { return call.function == entries[c.kind]; });
            // A view that is not kept must still have reached the driver, so the call is expected
            // for the refused cases too.
            ASSERT_NE(made, log.end());
            EXPECT_EQ(made->Arg("dimension"), c.dimension);
            const bool flagged = c.kind == 3 && form.dsvFlags;
            EXPECT_EQ(made->Has("flags"), flagged);
            if (flagged) {
                EXPECT_EQ(made->Arg("flags"), 3u);
            }
            const unsigned held = c.kind == 1   ? form.rtvWords
                                  : c.kind == 2 ? form.srvWords
                                  : c.kind == 3 ? form.dsvWords
                                                : form.uavWords;
            // A case has five words, so the sixth of the 0xB0020 shader resource form is not
            // compared. With 3 held, w0 to w2 must be logged and w3 and w4 absent.
            for (unsigned i = 0; i < 5; ++i) {
                const std::string word = "w" + std::to_string(i);
                EXPECT_EQ(made->Has(word), i < held) << word;
                if (i < held) {
                    EXPECT_EQ(made->Arg(word), c.words[i]) << word;
                }
            }
            if (view) {
                // The first word is a mip only for texture dimensions. The buffer case {2, 3} must
                // log mip 0, not 2.
                EXPECT_EQ(made->Arg("mip"), c.dimension == D3D10DDIRESOURCE_BUFFER ? 0u : c.words[0]);
                rt.DestroyView(view);
            }
        }
        rt.DestroyResource(texture);
    }
}

}  // namespace
