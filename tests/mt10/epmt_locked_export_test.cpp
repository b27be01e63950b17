// The locked EpMt set on a linked pair whose kernel driver asks for DeviceLock (interface 0x2000),
// reached through the module's export with the EpMt worker on: what an application sees is what
// the unlocked EpMt set gives it, and no call overlaps another in a vendor device (the simulated
// driver's checker).
#include "locked_pair_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

class EpMtLockedExport : public tdntest::LockedPairDevice {
protected:
    // A device on a linked pair; with `kmd2000` its kernel driver has interface 0x2000.
    void Start(bool kmd2000, const char* lockedMode, const char* set) {
        StartPair(kmd2000, false, {{tdntest::kEpMtLockedMode, lockedMode}}, set);
    }
};

// A script of maps, a query and a present: the same bytes, answers and errors through the locked
// set (word 176 at 0 and 1) as through the unlocked EpMt set, and the same calls per GPU at 0 and 1.
TEST_F(EpMtLockedExport, ResultsPassThroughAsTheUnlockedSetGivesThem) {
    struct Seen {
        std::vector<INT64> values;
        std::vector<uint8_t> bytes;
        std::vector<HRESULT> errors;
        std::vector<unsigned> creates, maps, presents;
    };
    const auto run = [this] {
        Seen s;
        simrt::Runtime& rt = *runtime_;
        simgpu::ClearLog();
        simrt::Resource staging = rt.CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, 0, nullptr,
                                                     D3D10_DDI_USAGE_STAGING,
                                                     D3D10_DDI_CPU_ACCESS_WRITE | D3D10_DDI_CPU_ACCESS_READ);
        s.values.push_back(staging.hr);
        D3D10DDI_MAPPED_SUBRESOURCE m = {};
        F().pfnResourceMap(h_, staging.handle, 0, D3D10_DDI_MAP_WRITE, 0, &m);
        for (UINT y = 0; m.pData && y < 4; ++y) {
            for (UINT x = 0; x < 16; ++x) static_cast<BYTE*>(m.pData)[y * m.RowPitch + x] = BYTE(y * 16 + x + 1);
        }
        F().pfnResourceUnmap(h_, staging.handle, 0);
        m = {};
        F().pfnResourceMap(h_, staging.handle, 0, D3D10_DDI_MAP_READ, 0, &m);
        for (UINT y = 0; m.pData && y < 4; ++y) {
            const auto* row = static_cast<const uint8_t*>(m.pData) + y * m.RowPitch;
            s.bytes.insert(s.bytes.end(), row, row + 16);
        }
        F().pfnResourceUnmap(h_, staging.handle, 0);
        F().pfnResourceMap(h_, D3D10DDI_HRESOURCE{}, 0, D3D10_DDI_MAP_READ, 0, &m);  // a map of nothing
        simrt::Query query = rt.CreateQuery(D3D10DDI_QUERY_EVENT);
        F().pfnQueryEnd(h_, query.handle);
        F().pfnFlush(h_);
        BOOL signalled = FALSE;
        for (int i = 0; i < 200 && !signalled; ++i) F().pfnQueryGetData(h_, query.handle, &signalled, sizeof signalled, 0);
        s.values.push_back(signalled);
        simrt::Resource target = rt.CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
        s.values.push_back(target.hr);
        s.values.push_back(rt.Present(target));
        F().pfnFlush(h_);
        s.errors = rt.Errors();
        s.errors.erase(std::remove(s.errors.begin(), s.errors.end(), HRESULT(DXGI_DDI_ERR_WASSTILLDRAWING)),
                       s.errors.end());
        rt.DestroyQuery(query);
        rt.DestroyResource(target);
        rt.DestroyResource(staging);
        for (unsigned g = 0; g < 2; ++g) {
            s.creates.push_back(simgpu::CallCount("CreateResource", int(g)));
            s.maps.push_back(simgpu::CallCount("ResourceMap", int(g)) + simgpu::CallCount("StagingResourceMap", int(g)));
            s.presents.push_back(simgpu::CallCount("Present", int(g)) + simgpu::CallCount("Present1", int(g)));
        }
        return s;
    };
    Start(false, "0", "EpMtDdi10");
    ASSERT_FALSE(HasFatalFailure());
    const Seen unlocked = run();
    Stop();
    EXPECT_FALSE(unlocked.errors.empty()) << "the map of nothing is reported";
    // The calls per GPU differ between the two machines' resource placements: word 176 at 0 and
    // at 1 on the same machine make the same ones.
    std::vector<Seen> locked;
    for (const char* mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        Start(true, mode, "EpMtLockedDdi10");
        ASSERT_FALSE(HasFatalFailure());
        locked.push_back(run());
        EXPECT_EQ(locked.back().values, unlocked.values);
        EXPECT_EQ(locked.back().bytes, unlocked.bytes);
        EXPECT_EQ(locked.back().errors, unlocked.errors);
        EXPECT_EQ(simgpu::OverlappingCalls(), 0u);
        Stop();
    }
    EXPECT_EQ(locked[0].creates, locked[1].creates);
    EXPECT_EQ(locked[0].maps, locked[1].maps);
    EXPECT_EQ(locked[0].presents, locked[1].presents);
}

}  // namespace
