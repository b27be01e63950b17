// The vendor devices' callback hooks through the module's export on two to four linked GPUs, as
// the simulated driver calls them: the status escape, the callback lock while a runtime callback
// is held, presents with and without the driver's private data, and resources the driver makes
// of two allocations.
#include "byte_words.h"
#include "../common/driver_key.h"

#include "ddi/d3dumddi.h"
#include "simgpu/simgpu.h"
#include "simgpu/vendor_callbacks.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "simrt/scene.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The registry value names of the settings words set (their overrides below "TDN").
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";            // 149
constexpr char kGpuMtWorkerCount[] = "9d6899f10c42dbb3e68111f30a460eecf1386a02";      // 165
constexpr char kThreadingMerge[] = "fc81659eefac2eba8b5c6a573ef4d525025c3e50";        // 173
constexpr char kForceCallbackLock[] = "2d5338b05d09a5a3ff752ab5b7dc25b0e4ceedcd";     // 174
constexpr char kCallbackLockSkipMask[] = "d1b6410485fc6b6560a4a46586c9f3a36623789a";  // 175
constexpr char kAfrClassifyWord70[] = "202bf9046edd7fa5b1dbfc213a976301f3fb4e46";     // 70

constexpr UINT kKtRender = 6;
constexpr UINT kKtEscape = 9;

struct MachineSetup {
    unsigned gpus = 2;
    UINT deviceInterface = 0xB0023;
    UINT workers = 0;
    bool epmt = false;          // the entries go through the EpMt worker
    UINT force = 0;
    UINT skipMask = 8;
    bool freeThreaded = false;  // every GPU reports free threading and the adapter merges it
    UINT createFlags = 0;
    UINT kmdInterface = 0;      // the kernel driver's interface the adapter reports (0: none)
    bool presentDataTooSmall = false;  // entry 49 answers a short buffer with 0xC0000206
    const char* word70 = nullptr;      // settings word 70 (shared flips carry the surface record)
};

struct Machine {
    explicit Machine(const MachineSetup& s) {
        EXPECT_TRUE(machine.Ready());
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::Topology topology = simkmd::LinkedTopology(s.gpus);
        if (s.kmdInterface) {
            topology.flags |= 1u << 9;
            topology.kmdInterfaceVersion = s.kmdInterface;
        }
        simkmd::SetTopology(topology);
        tdntest::SetTdnText(kEpMtEnable, s.epmt ? "1" : "0");
        tdntest::SetTdnText(kGpuMtWorkerCount, std::to_string(s.workers));
        tdntest::SetTdnText(kForceCallbackLock, std::to_string(s.force));
        tdntest::SetTdnText(kCallbackLockSkipMask, std::to_string(s.skipMask));
        if (s.word70) tdntest::SetTdnText(kAfrClassifyWord70, s.word70);
        if (s.freeThreaded) {
            tdntest::SetTdnText(kThreadingMerge, "1");
            simgpu::SetCaps(D3D11DDICAPS_THREADING, {1, 0, 0, 0});
        }
        simgpu::SetSupportedVersions({UINT64(0xA0002) << 32, UINT64(0xB0009) << 32, UINT64(0xB000A) << 32, UINT64(0xB0020) << 32,
                                      UINT64(0xB0023) << 32});
        simrt::RuntimeOptions options;
        options.deviceInterface = s.deviceInterface;
        options.deviceVersion = s.deviceInterface == 0xB0023 ? 0x40000u : s.deviceInterface == 0xB000A ? 9u : 0u;
        options.createFlags = s.createFlags;
        options.presentDataTooSmallStatus = s.presentDataTooSmall;
        runtime = std::make_unique<simrt::Runtime>(options);
        EXPECT_EQ(runtime->Start(), S_OK);
    }
    ~Machine() { EXPECT_EQ(runtime->DestroyDevice(), S_OK); }
    simrt::Machine machine;
    std::unique_ptr<simrt::Runtime> runtime;
};

using tdntest::Word;

// The status escapes (code 0x8000103) the kernel driver was sent.
unsigned StatusEscapesAtKernel() {
    unsigned n = 0;
    for (const simkmd::EscapeRecord& e : simkmd::Escapes())
        if (e.code == simgpu::kEscapeMgpuStatus) ++n;
    return n;
}

// --- the status escape ---------------------------------------------------------------------------

// A status escape of any GPU of a linked group is answered by the layer, never by the kernel
// driver: status 0 with a policy, the primary-GPU word 0, the present-sync word from the
// policy's answer. A packet too short for the answer is refused, and not forwarded either.
TEST(CallbackHooksExport, TheStatusEscapeIsAnsweredByTheLayerAndNeverReachesTheKernel) {
    struct Case {
        unsigned gpus, from;
        UINT bytes;
        HRESULT result;
    };
    const Case cases[] = {
        {2, 1, 288, S_OK}, {2, 0, 288, S_OK}, {4, 3, 320, S_OK}, {3, 2, 287, E_INVALIDARG}, {2, 1, 100, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gpus << " GPUs, from GPU " << c.from << ", " << c.bytes << " bytes");
        Machine m({.gpus = c.gpus});
        simkmd::ClearLog();
        const unsigned before = m.runtime->CallbackCount("EscapeCb");
        const simgpu::StatusEscapeReply reply = simgpu::SendStatusEscape(c.from, c.bytes, 1);
        ASSERT_TRUE(reply.sent);
        EXPECT_EQ(reply.result, c.result);
        EXPECT_EQ(StatusEscapesAtKernel(), 0u);
        EXPECT_EQ(m.runtime->CallbackCount("EscapeCb"), before);
        if (c.result != S_OK) {
            // Nothing written: the bytes are those the driver filled (the code and the request
            // in words 21 and 52 of 0xAB bytes).
            for (size_t i = 0; i < reply.packet.size(); ++i) {
                if (i / 4 == 21 || i / 4 == 52) continue;
                ASSERT_EQ(reply.packet[i], 0xAB) << "byte " << i;
            }
            continue;
        }
        EXPECT_EQ(Word(reply.packet, 37), 0u);   // status: a policy answered
        EXPECT_EQ(Word(reply.packet, 69), 0u);   // the primary GPU is GPU 0
        const UINT sync = Word(reply.packet, 70);
        EXPECT_TRUE(sync == 1 || sync == 2) << sync;
        EXPECT_EQ(Word(reply.packet, 52), 1u);   // the request stays
        EXPECT_EQ(Word(reply.packet, 0), 0xABABABABu);
    }
}

// Every other escape goes to the kernel driver through the runtime, with the runtime's adapter
// and the packet as the driver gave it.
TEST(CallbackHooksExport, AnotherEscapeReachesTheKernelThroughTheRuntime) {
    for (const unsigned gpu : {0u, 1u}) {
        SCOPED_TRACE(gpu);
        Machine m({.gpus = 2});
        simkmd::ClearLog();
        std::vector<uint8_t> packet(simkmd::kPolicyInitEscapeBytes, 0);
        const UINT code = simkmd::kEscapePolicyInit;
        std::memcpy(&packet[84], &code, 4);
        const std::vector<uint8_t> sent = packet;
        const unsigned before = m.runtime->CallbackCount("EscapeCb");
        ASSERT_TRUE(simgpu::SendEscape(gpu, packet).sent);
        EXPECT_EQ(m.runtime->CallbackCount("EscapeCb"), before + 1);
        const std::vector<simkmd::EscapeRecord> escapes = simkmd::Escapes();
        ASSERT_EQ(escapes.size(), 1u);
        EXPECT_EQ(escapes[0].code, code);
        EXPECT_EQ(escapes[0].packet, sent);
    }
}

// An escape record that names no device of the layer is refused before anything is sent.
TEST(CallbackHooksExport, AnEscapeNamingNoDeviceIsRefused) {
    Machine m({.gpus = 2});
    std::vector<uint8_t> packet(288, 0);
    simkmd::ClearLog();
    const unsigned before = m.runtime->CallbackCount("EscapeCb");
    // The driver's table entry, called with a record whose device is null.
    D3DDDICB_ESCAPE e = {};
    e.pPrivateDriverData = packet.data();
    e.PrivateDriverDataSize = UINT(packet.size());
    simgpu::CallbackReply reply = simgpu::CallKernelCallback(1, kKtEscape, &e);
    ASSERT_TRUE(reply.sent);
    EXPECT_EQ(reply.result, E_INVALIDARG);
    EXPECT_EQ(m.runtime->CallbackCount("EscapeCb"), before);
    EXPECT_TRUE(simkmd::Escapes().empty());
}

// --- the callback lock ---------------------------------------------------------------------------

// While GPU 0's call of a hook is held inside the runtime, GPU 1's call of the same hook reaches
// the runtime exactly when the hook runs unlocked: always without workers and without word 174;
// otherwise only when word 175 marks the hook's kind, the interface is 11.0 or later, every GPU
// is free threaded, and the kernel interface is 0x2000 or later or create flag 0x10 is clear.
TEST(CallbackHooksExport, AnotherGpusCallWaitsForAHeldCallbackExactlyWhenLocked) {
    struct Case {
        const char* name;
        MachineSetup setup;
        bool present;  // the DXGI present hook (kind 0x8), else the render hook (kind 0x10)
        bool locked;
    };
    const Case cases[] = {
        {"no workers, not forced", {}, false, false},
        {"two workers", {.deviceInterface = 0xA0002, .workers = 2}, false, true},
        {"two workers behind EpMt", {.workers = 2, .epmt = true, .freeThreaded = true}, false, true},
        {"forced", {.force = 1}, false, true},
        {"forced, present skippable", {.force = 1, .freeThreaded = true}, true, false},
        {"two workers behind EpMt, present skippable", {.workers = 2, .epmt = true, .freeThreaded = true}, true,
         false},
        {"forced, present, not free threaded", {.force = 1}, true, true},
        {"forced, present, nothing skippable", {.force = 1, .skipMask = 0, .freeThreaded = true}, true, true},
        {"forced, present, interface 10.1", {.deviceInterface = 0xA0002, .force = 1, .freeThreaded = true}, true,
         true},
        {"forced, present, interface 11.0", {.deviceInterface = 0xB0009, .force = 1, .freeThreaded = true}, true,
         false},
        {"forced, render skippable", {.force = 1, .skipMask = 0x10, .freeThreaded = true}, false, false},
        {"forced, render skippable, extra threads off",
         {.force = 1, .skipMask = 0x10, .freeThreaded = true, .createFlags = 0x10}, false, true},
        {"forced, render skippable, extra threads off, kernel 0x2000",
         {.force = 1, .skipMask = 0x10, .freeThreaded = true, .createFlags = 0x10, .kmdInterface = 0x2000}, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(c.setup);
        const std::string name = c.present ? "DxgiPresentCb" : "RenderCb";
        auto call = [&](unsigned gpu) {
            if (c.present) {
                DXGIDDICB_PRESENT present = {};
                return simgpu::CallDxgiCallback(gpu, 0, &present).sent;
            }
            D3DDDICB_RENDER render = {};
            return simgpu::CallKernelCallback(gpu, kKtRender, &render).sent;
        };
        m.runtime->HoldCallback(name);
        bool sent0 = false, sent1 = false;
        std::thread first([&] { sent0 = call(0); });
        ASSERT_TRUE(m.runtime->WaitUntilHeld(5000));
        const unsigned before = m.runtime->CallbackCount(name);
        std::thread second([&] { sent1 = call(1); });
        if (c.locked) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(m.runtime->CallbackCount(name), before);
        } else {
            for (int i = 0; i < 1000 && m.runtime->CallbackCount(name) == before; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(m.runtime->CallbackCount(name), before + 1);
        }
        m.runtime->ReleaseCallback();
        first.join();
        second.join();
        EXPECT_TRUE(sent0);
        EXPECT_TRUE(sent1);
        EXPECT_EQ(m.runtime->CallbackCount(name), before + 2);
    }
}

// Each kernel-thunk entry the hooks forward reaches the runtime with the runtime's device handle,
// the vendor's argument record and the vendor's thread.
TEST(CallbackHooksExport, ForwardedEntriesCarryTheRuntimesHandleAndTheVendorsRecord) {
    Machine m({.gpus = 3});
    for (const unsigned gpu : {0u, 2u}) {
        SCOPED_TRACE(gpu);
        D3DDDICB_RENDER render = {};
        render.CommandLength = 0x100 + gpu;
        render.NumAllocations = 7;
        DWORD thread = 0;
        std::thread caller([&] {
            thread = GetCurrentThreadId();
            EXPECT_EQ(simgpu::CallKernelCallback(gpu, kKtRender, &render).result, S_OK);
        });
        caller.join();
        const std::vector<simrt::CallbackRecord> calls = m.runtime->Callbacks();
        ASSERT_FALSE(calls.empty());
        const simrt::CallbackRecord& r = calls.back();
        EXPECT_EQ(r.name, "RenderCb");
        EXPECT_EQ(r.handle, m.runtime->RuntimeDeviceHandle());
        EXPECT_EQ(r.thread, thread);
        ASSERT_EQ(r.args.size(), sizeof render);
        EXPECT_EQ(std::memcmp(r.args.data(), &render, sizeof render), 0);
    }
}

// --- presents --------------------------------------------------------------------------------------

// A present reaches the runtime with the driver's own private data in front when it gave some,
// and the driver finds its own pointer and size again afterwards, on every GPU that presents.
TEST(CallbackHooksExport, APresentKeepsTheDriversDataInFrontAndGivesItBack) {
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own);
        Machine m({.gpus = 2, .kmdInterface = 0x2000});
        const std::vector<uint8_t> vendor = {0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x61};
        for (unsigned g = 0; own && g < 2; ++g) simgpu::SetPresentPrivateData(g, vendor);
        simrt::Resource t = m.runtime->CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
        ASSERT_TRUE(t);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(m.runtime->Present(t), S_OK);
        const std::vector<std::vector<uint8_t>> data = m.runtime->PresentPrivateDataReceived();
        ASSERT_FALSE(data.empty());
        for (const std::vector<uint8_t>& d : data) {
            if (own) {
                ASSERT_GE(d.size(), vendor.size());
                EXPECT_TRUE(std::equal(vendor.begin(), vendor.end(), d.begin()));
            }
            // Whatever follows is a queued block: it begins with its own size.
            const std::vector<uint8_t> rest(d.begin() + (own ? vendor.size() : 0), d.end());
            if (!rest.empty()) {
                EXPECT_EQ(Word(rest, 0), rest.size());
            }
        }
        EXPECT_EQ(simgpu::PresentDataNotRestored(), 0u);
        m.runtime->DestroyResource(t);
    }
}

// A full-screen AFR flip of a shared single-allocation primary at a kernel driver from 0x2000
// with word 70 at 1 hands the runtime one surface record a flip after the present's data: 160
// bytes, the surface's valid GPUs, its allocation index on each GPU and the GPU that shows it. A
// primary that is not shared, word 70 at 0 or an older kernel driver give no record.
TEST(CallbackHooksExport, ASharedFlipSurfacesPresentCarriesItsSurfaceRecord) {
    struct Case {
        UINT misc;
        const char* word70;
        UINT kmd;
        bool record;
    };
    const Case cases[] = {
        {0x20002, "1", 0x2000, true},
        {0x20002, "1", 0x2200, true},
        {0, "1", 0x2000, false},
        {0x20002, "0", 0x2000, false},
        {0x20002, "1", 0x1FFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "misc 0x" << std::hex << c.misc << ", word 70 " << c.word70 << ", kernel 0x"
                                        << c.kmd);
        Machine m({.gpus = 2, .kmdInterface = c.kmd, .word70 = c.word70});
        simrt::Resource surface = simrt::CreateFullScreenBackBuffer(*m.runtime, 64, 64, c.misc);
        ASSERT_TRUE(surface);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(m.runtime->PresentFlip(surface), S_OK);
        std::vector<std::vector<uint8_t>> records;
        for (const std::vector<uint8_t>& d : m.runtime->PresentPrivateDataReceived()) {
            if (d.size() >= 160 && Word(std::vector<uint8_t>(d.end() - 160, d.end()), 0) == 160)
                records.emplace_back(d.end() - 160, d.end());
        }
        if (!c.record) {
            EXPECT_TRUE(records.empty());
        } else {
            EXPECT_EQ(records.size(), 4u);  // one a flip
            for (const std::vector<uint8_t>& r : records) {
                EXPECT_EQ(Word(r, 1), 1u);
                EXPECT_NE(Word(r, 8) & 0x3u, 0u);    // valid on a GPU of the pair
                EXPECT_EQ(Word(r, 8) & ~0x3u, 0u);
                EXPECT_EQ(Word(r, 13), 0u);          // shown by the display GPU
                for (UINT w = 14; w < 40; ++w) EXPECT_EQ(Word(r, w), 0u) << "word " << w;
            }
        }
        m.runtime->DestroyResource(surface);
    }
}

// --- allocations -----------------------------------------------------------------------------------

// A resource whose driver makes two allocations on each GPU: every allocation and every release
// reaches the runtime and succeeds, and none is left once the resources are gone (the layer's
// allocation object lives until the last of them is freed).
TEST(CallbackHooksExport, ResourcesOfTwoAllocationsPerGpuAreAllocatedAndFreedWhole) {
    for (const unsigned gpus : {2u, 4u}) {
        SCOPED_TRACE(gpus);
        Machine m({.gpus = gpus, .deviceInterface = 0xB0020});
        simgpu::SetTwoAllocationsPerResource(true);
        const size_t live = m.runtime->LiveAllocations();
        const size_t requests = m.runtime->AllocateRequests().size();
        simrt::Resource texture =
            m.runtime->CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE);
        simrt::Resource buffer = m.runtime->CreateBuffer(256, D3D10_DDI_BIND_VERTEX_BUFFER);
        ASSERT_TRUE(texture);
        ASSERT_TRUE(buffer);
        unsigned perGpu[4] = {};
        const std::vector<simrt::AllocateRecord> made = m.runtime->AllocateRequests();
        for (size_t k = requests; k < made.size(); ++k) {
            ASSERT_EQ(made[k].infos.size(), 1u);
            const UINT gpu = Word(made[k].infos[0].privateData, 2);
            ASSERT_LT(gpu, gpus);
            ++perGpu[gpu];
        }
        for (unsigned g = 0; g < gpus; ++g) EXPECT_EQ(perGpu[g], 4u) << "GPU " << g;
        EXPECT_EQ(m.runtime->LiveAllocations(), live + 4 * gpus);
        const unsigned released = m.runtime->CallbackCount("Deallocate2Cb") + m.runtime->CallbackCount("DeallocateCb");
        m.runtime->DestroyResource(texture);
        m.runtime->DestroyResource(buffer);
        EXPECT_EQ(m.runtime->CallbackCount("Deallocate2Cb") + m.runtime->CallbackCount("DeallocateCb"),
                  released + 4 * gpus);
        for (const simrt::CallbackRecord& r : m.runtime->Callbacks()) {
            if (r.name == "DeallocateCb" || r.name == "Deallocate2Cb" || r.name == "AllocateCb") {
                EXPECT_EQ(r.result, S_OK) << r.name;
            }
        }
        EXPECT_EQ(m.runtime->LiveAllocations(), live);
    }
}

// --- the present data of a resource ----------------------------------------------------------------

// Entry 49 of a driver whose buffer is short: the runtime's "buffer too small" is served again
// from a larger buffer only when the runtime asks for exactly 160 bytes more, the driver then
// getting the head of the data and its own pointer and size back; any other answer, and a retry
// whose buffer cannot be had, reach the driver as the runtime gave them.
TEST(CallbackHooksExport, ThePresentDataIsFetchedAgainOnlyForTheRuntimesExactSurplus) {
    struct Case {
        const char* name;
        UINT dataSize, callerSize;
        bool heapFails;
        HRESULT result;
        UINT sizeAfter;
        bool copied;
        unsigned runtimeCalls;
    };
    constexpr HRESULT kTooSmall = HRESULT(0xC0000206u);
    const Case cases[] = {
        {"exactly 160 more", 200, 40, false, S_OK, 40, true, 2},
        {"161 more", 201, 40, false, kTooSmall, 201, false, 1},
        {"exactly 160 more, no memory for the retry", 200, 40, true, kTooSmall, 200, false, 1},
        {"fits", 30, 40, false, S_OK, 30, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m({.deviceInterface = 0xB0020, .presentDataTooSmall = true});
        simrt::Resource t = m.runtime->CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
        ASSERT_TRUE(t);
        const std::vector<simgpu::ResourceInfo> resources = simgpu::Resources(1);
        ASSERT_FALSE(resources.empty());
        const D3DKMT_HANDLE allocation = resources.back().allocation;
        std::vector<uint8_t> data(c.dataSize);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
        ASSERT_TRUE(m.runtime->SetPresentPrivateData(allocation, data.data(), data.size()));
        std::vector<uint8_t> buffer(c.callerSize, 0xEE);
        D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA q = {allocation, c.callerSize, buffer.data()};
        const unsigned before = m.runtime->CallbackCount("GetResourcePresentPrivateDriverDataCb");
        if (c.heapFails) tdnwin32::FailHeapAllocOfSize(c.dataSize);
        const simgpu::CallbackReply reply = simgpu::CallKernelCallback(1, 49, &q);
        ASSERT_TRUE(reply.sent);
        EXPECT_EQ(reply.result, c.result);
        EXPECT_EQ(q.pPrivateDriverData, buffer.data());
        EXPECT_EQ(q.PrivateDriverDataSize, c.sizeAfter);
        EXPECT_EQ(m.runtime->CallbackCount("GetResourcePresentPrivateDriverDataCb"), before + c.runtimeCalls);
        const size_t n = std::min<size_t>(c.callerSize, c.dataSize);
        const std::vector<uint8_t> head(data.begin(), data.begin() + ptrdiff_t(n));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + ptrdiff_t(n)) == head, c.copied);
        m.runtime->DestroyResource(t);
    }
}

// The resource handle the runtime sees with each vendor allocation, by resource kind and GPU: a
// resource the layer keeps per GPU is the layer's own on every GPU (no runtime resource), a
// shared one is the runtime's on GPU 0 alone; the vendor's own data always reaches the runtime.
TEST(CallbackHooksExport, TheRuntimeSeesItsResourceOnlyWithTheAllocationsItOwns) {
    struct Case {
        const char* name;
        UINT misc;
        UINT runtimeGpus;  // the GPUs whose allocation names the runtime's resource
    };
    const Case cases[] = {{"default", 0, 0x0}, {"shared", D3D10_DDI_RESOURCE_MISC_SHARED, 0x1}};
    for (const unsigned gpus : {2u, 3u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << gpus << " GPUs, " << c.name);
            Machine m({.gpus = gpus, .deviceInterface = 0xB0020});
            const size_t requests = m.runtime->AllocateRequests().size();
            D3D10DDI_MIPINFO mip = {8, 8, 1, 8, 8, 1};
            D3D11DDIARG_CREATERESOURCE a = {};
            a.pMipInfoList = &mip;
            a.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
            a.Usage = D3D10_DDI_USAGE_DEFAULT;
            a.BindFlags = D3D10_DDI_BIND_SHADER_RESOURCE | D3D10_DDI_BIND_RENDER_TARGET;
            a.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
            a.SampleDesc.Count = 1;
            a.MipLevels = 1;
            a.ArraySize = 1;
            a.MiscFlags = c.misc;
            simrt::Resource r = m.runtime->CreateResource(a);
            ASSERT_TRUE(r);
            const std::vector<simrt::AllocateRecord> made = m.runtime->AllocateRequests();
            UINT seen = 0, named = 0;
            for (size_t k = requests; k < made.size(); ++k) {
                ASSERT_EQ(made[k].infos.size(), 1u);
                const UINT gpu = Word(made[k].infos[0].privateData, 2);
                ASSERT_LT(gpu, gpus);
                seen |= 1u << gpu;
                if (made[k].resource) {
                    EXPECT_EQ(made[k].resource, r.rt.handle) << "GPU " << gpu;
                    named |= 1u << gpu;
                }
            }
            EXPECT_EQ(seen, (1u << gpus) - 1u);
            EXPECT_EQ(named, c.runtimeGpus);
            m.runtime->DestroyResource(r);
            EXPECT_EQ(m.runtime->UnreleasedAllocations(), 0u);
        }
    }
}

}  // namespace
