// The locked EpMt set on a linked pair whose kernel driver asks for DeviceLock (interface 0x2000),
// reached through the module's export: a creation parks the EpMt worker unless every GPU's driver
// is free-threaded, and two application threads calling one device, in turn and at once, never
// meet in a vendor device (the simulated driver's checker) and get what one thread alone gets.
#include "locked_pair_fixture.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT kTarget = D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_SHADER_RESOURCE;

// Waits up to about two seconds for `done`.
template <typename Done>
bool Eventually(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

class EpMtLockedThreads : public tdntest::LockedPairDevice {
protected:
    // A device on a linked pair with interface 0x2000; the vendor calls are made by the EpMt
    // worker and the application's threads themselves (no per-GPU workers).
    void Start(const char* lockedMode, bool freeThreaded) {
        StartPair(true, freeThreaded, {{tdntest::kGpuMtWorkerCount, "0"}, {tdntest::kEpMtLockedMode, lockedMode}},
                  "EpMtLockedDdi10");
    }
    // A flip the runtime lets the worker show later: queued, its batch handed to the worker.
    void QueuedFlip(const simrt::Resource& surface) {
        constexpr UINT kContextQueueable = 64;
        runtime_->SetPresentContextWord(kContextQueueable, 1);
        DXGI_DDI_ARG_PRESENT p{};
        p.hDevice = runtime_->DxgiDevice();
        p.hSurfaceToPresent = DXGI_DDI_HRESOURCE(surface.handle.pDrvPrivate);
        p.pDXGIContext = const_cast<void*>(runtime_->PresentContext());
        p.Flags.Flip = 1;
        p.FlipInterval = DXGI_DDI_FLIP_INTERVAL_IMMEDIATE;
        EXPECT_EQ(runtime_->Dxgi().pfnPresent(&p), S_OK);
    }
    unsigned VendorCreates() const { return simgpu::CallCount("CreateResource", 0) + simgpu::CallCount("CreateResource", 1); }
};

// The worker is held inside a vendor draw; a resource created meanwhile on another thread waits
// for the worker to be parked between two commands, unless it takes the direct way and every
// GPU's driver is free-threaded. Either way no call overlaps another in a vendor device.
TEST_F(EpMtLockedThreads, ACreationParksTheWorkerUnlessEveryGpuIsFreeThreaded) {
    struct Case {
        const char* lockedMode;
        bool freeThreaded;
        bool waits;  // the vendor creation waits for the held draw
    };
    // Word 176 is a flag: the registry gives 0 or 1. At 1 the EpMt member always stalls.
    const Case cases[] = {{"0", false, true}, {"1", false, true}, {"0", true, false}, {"1", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("word 176 ") + c.lockedMode + (c.freeThreaded ? ", free-threaded" : ""));
        Start(c.lockedMode, c.freeThreaded);
        ASSERT_FALSE(HasFatalFailure());
        simrt::Resource target = runtime_->CreateTexture2D(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, kTarget);
        simrt::RenderTargetView view = runtime_->CreateRenderTargetView(target);
        ASSERT_TRUE(target && view);
        runtime_->SetRenderTarget(&view);
        simgpu::HoldCalls("Draw");
        F().pfnDraw(h_, 3, 0);
        QueuedFlip(target);  // hands the batch to the worker without waiting for it
        ASSERT_TRUE(Eventually([] { return simgpu::HeldCalls() == 1; }));
        const unsigned before = VendorCreates();
        std::atomic<bool> made{false};
        simrt::Resource created;
        std::thread creator([&] {
            created = runtime_->CreateTexture2D(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, kTarget);
            made = true;
        });
        if (c.waits) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(made.load());
            EXPECT_EQ(VendorCreates(), before);
        } else {
            EXPECT_TRUE(Eventually([&] { return made.load(); }));
            EXPECT_EQ(simgpu::HeldCalls(), 1u) << "the draw is still inside its device";
        }
        simgpu::ReleaseHeldCalls();
        creator.join();
        EXPECT_EQ(created.hr, S_OK);
        EXPECT_GT(VendorCreates(), before);
        EXPECT_EQ(simgpu::OverlappingCalls(), 0u);
        runtime_->SetRenderTarget(nullptr);
        runtime_->DestroyRenderTargetView(view);
        runtime_->DestroyResource(created);
        runtime_->DestroyResource(target);
        Stop();
    }
}

// One thread renders frames (clear, copy to a staging texture, its map read, present) while
// another creates and destroys textures, buffers with initial data, views and queries through
// the same device: between the frames, or at the same time. Every creation succeeds, each frame
// reads back its own colour, the runtime hears no error and no vendor device sees two threads.
TEST_F(EpMtLockedThreads, TwoApplicationThreadsNeverMeetInAVendorDevice) {
    // Word 176 at 1: every creation under DeviceLock. (At 0 without a monitor the creations take
    // no lock; the module then tells the runtime its device is not free-threaded, and the runtime
    // does not call it from two threads at once.)
    struct Case {
        const char* lockedMode;
        bool freeThreaded;
        bool atOnce;
    };
    const Case cases[] = {{"1", false, false}, {"1", false, true}, {"1", true, true}};
    constexpr unsigned kFrames = 6;
    constexpr unsigned kRounds = 4;  // the creating thread's rounds per frame
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("word 176 ") + c.lockedMode + (c.atOnce ? ", at once" : ", in turn"));
        Start(c.lockedMode, c.freeThreaded);
        ASSERT_FALSE(HasFatalFailure());
        simrt::Runtime& rt = *runtime_;
        simrt::Resource target = rt.CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, kTarget);
        simrt::RenderTargetView view = rt.CreateRenderTargetView(target);
        simrt::Resource staging = rt.CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, 0, nullptr,
                                                     D3D10_DDI_USAGE_STAGING, D3D10_DDI_CPU_ACCESS_READ);
        ASSERT_TRUE(target && view && staging);
        std::atomic<unsigned> made{0}, failed{0};
        const auto creations = [&](unsigned rounds) {
            for (unsigned r = 0; r < rounds; ++r) {
                const UINT texels[16] = {r, r + 1, r + 2, r + 3};
                simrt::Resource texture = rt.CreateTexture2D(2, 2, DXGI_FORMAT_R8G8B8A8_UNORM,
                                                             D3D10_DDI_BIND_SHADER_RESOURCE, texels);
                simrt::Resource buffer = rt.CreateBuffer(64, D3D10_DDI_BIND_VERTEX_BUFFER, texels);
                simrt::ShaderResourceView srv = rt.CreateShaderResourceView(texture);
                simrt::Query query = rt.CreateQuery(D3D10DDI_QUERY_EVENT);
                (texture && buffer && srv && query ? made : failed) += 1;
                rt.DestroyQuery(query);
                rt.DestroyShaderResourceView(srv);
                rt.DestroyResource(buffer);
                rt.DestroyResource(texture);
            }
        };
        std::vector<std::vector<uint8_t>> read;
        const auto frame = [&](unsigned f) {
            FLOAT colour[4] = {FLOAT(f % 2), FLOAT(1 - f % 2), 0.0f, 1.0f};
            F().pfnClearRenderTargetView(h_, view.handle, colour);
            F().pfnResourceCopy(h_, staging.handle, target.handle);
            D3D10DDI_MAPPED_SUBRESOURCE m{};
            F().pfnResourceMap(h_, staging.handle, 0, D3D10_DDI_MAP_READ, 0, &m);
            read.push_back(m.pData ? std::vector<uint8_t>(static_cast<const uint8_t*>(m.pData),
                                                          static_cast<const uint8_t*>(m.pData) + 4)
                                   : std::vector<uint8_t>());
            F().pfnResourceUnmap(h_, staging.handle, 0);
            EXPECT_EQ(rt.Present(target), S_OK);
        };
        if (c.atOnce) {
            std::thread creator(creations, kFrames * kRounds);
            for (unsigned f = 0; f < kFrames; ++f) frame(f);
            creator.join();
        } else {
            for (unsigned f = 0; f < kFrames; ++f) {
                std::thread(creations, kRounds).join();
                frame(f);
            }
        }
        F().pfnFlush(h_);
        EXPECT_EQ(made.load(), kFrames * kRounds);
        EXPECT_EQ(failed.load(), 0u);
        ASSERT_EQ(read.size(), kFrames);
        for (unsigned f = 0; f < kFrames; ++f) {
            const std::vector<uint8_t> expected = {uint8_t(f % 2 ? 255 : 0), uint8_t(f % 2 ? 0 : 255), 0, 255};
            EXPECT_EQ(read[f], expected) << "frame " << f;
        }
        EXPECT_TRUE(rt.Errors().empty());
        EXPECT_EQ(rt.FramesPresented(), kFrames);
        EXPECT_EQ(simgpu::OverlappingCalls(), 0u);
        rt.DestroyResource(staging);
        rt.DestroyRenderTargetView(view);
        rt.DestroyResource(target);
        Stop();
    }
}

}  // namespace
