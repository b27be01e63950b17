// The multi-GPU adapter's capability answers over its GPUs and the single vendor adapter's
// pass-through of them, through the export.
#include "d3d9_fixture.h"

namespace d3d9test {
namespace {

constexpr UINT kFormatA = 21, kFormatB = 22, kFormatC = 23;
// Stands for the types that the multi-GPU adapter does not merge.
constexpr UINT kOtherType = 99;

class Caps9Test : public D3d9Test {
public:
    HRESULT Caps(UINT type, void* data, UINT size) { return rt_->GetCaps(type, data, size); }
    // The vendor GetCaps calls per GPU since the last clear.
    unsigned VendorCalls(unsigned gpu) { return simgpu::CallCount("GetCaps9", int(gpu)); }
};

TEST_F(Caps9Test, TheFormatListHoldsWhatEveryGpuHasInGpu0sOrderWithTheSmallerTypes) {
    // Format B is missing on GPU 1 and drops out, and A stays ahead of C although GPU 1 lists them
    // the other way round. The type masks shrink to the smaller one: 0x0F with 0x03 gives 0x03 for
    // A's flip types, 0x0F with 0x01 gives 0x01 for C's blit types. Operations and bit count are
    // GPU 0's, not GPU 1's 0x99 and 1.
    simgpu::SetFormats9(0, {{kFormatA, 0x11, 0x0F, 0x07, 32}, {kFormatB, 0x22, 0xFF, 0xFF, 16}, {kFormatC, 0x33, 0x03, 0x0F, 8}});
    simgpu::SetFormats9(1, {{kFormatC, 0x99, 0x07, 0x01, 1}, {kFormatA, 0x99, 0x03, 0x0F, 1}});
    Install(AfrPair());
    ASSERT_EQ(Open(), S_OK);
    UINT count = 0;
    ASSERT_EQ(Caps(D3DDDICAPS_GETFORMATCOUNT, &count, sizeof count), S_OK);
    ASSERT_EQ(count, 2u);
    FORMATOP formats[2] = {};
    ASSERT_EQ(Caps(D3DDDICAPS_GETFORMATDATA, formats, sizeof formats), S_OK);
    const FORMATOP expected[2] = {{kFormatA, 0x11, 0x03, 0x07, 32}, {kFormatC, 0x33, 0x03, 0x01, 8}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(formats[i].Format, expected[i].Format);
        EXPECT_EQ(formats[i].Operations, expected[i].Operations);
        EXPECT_EQ(formats[i].FlipMsTypes, expected[i].FlipMsTypes);
        EXPECT_EQ(formats[i].BltMsTypes, expected[i].BltMsTypes);
        EXPECT_EQ(formats[i].PrivateFormatBitCount, expected[i].PrivateFormatBitCount);
    }
    // The table is answered from the adapter; no GPU is asked again.
    simgpu::ClearLog();
    EXPECT_EQ(Caps(D3DDDICAPS_GETFORMATDATA, formats, sizeof formats), S_OK);
    EXPECT_EQ(VendorCalls(0) + VendorCalls(1), 0u);
}

TEST_F(Caps9Test, ShortBuffersAreRefusedAndNotWritten) {
    Install(AfrPair());
    ASSERT_EQ(Open(), S_OK);
    struct Case {
        UINT type;
        UINT size;
    };
    // The sizes lie one byte below what is needed, such as 3 for a UINT and 3 * 20 - 1 = 59 for
    // three formats. The buffer has 64 bytes, so a wrong write stays inside it and shows.
    const Case cases[] = {{D3DDDICAPS_GETFORMATCOUNT, 3},
                          {D3DDDICAPS_GETFORMATDATA, 3 * sizeof(FORMATOP) - 1},
                          {D3DDDICAPS_GETMULTISAMPLEQUALITYLEVELS, 15},
                          {D3DDDICAPS_TYPE51, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<uint8_t> buffer(64, 0xAB);
        EXPECT_EQ(Caps(c.type, buffer.data(), c.size), E_INVALIDARG);
        EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAB));
    }
}

TEST_F(Caps9Test, QualityLevelsAreTheLeastOfTheGpusAndAFailingGpuIsReturned) {
    struct Case {
        UINT gpu0, gpu1;
        bool failGpu1;
        HRESULT result;
        UINT levels;
    };
    // In the last case GPU 0 has answered 4, yet the caller's field keeps 0xEEEE: it is written
    // only once both GPUs have succeeded.
    const Case cases[] = {{4, 2, false, S_OK, 2}, {4, 4, false, S_OK, 4}, {2, 8, false, S_OK, 2},
                          {4, 2, true, E_OUTOFMEMORY, 0xEEEE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gpu0 << " " << c.gpu1 << " " << c.failGpu1);
        // The previous runtime closes its adapters before the simulated driver's state is reset
        // under it.
        rt_.reset();
        simgpu::Reset9();
        simgpu::SetQualityLevels9(0, c.gpu0);
        simgpu::SetQualityLevels9(1, c.gpu1);
        Install(AfrPair());
        ASSERT_EQ(Open(), S_OK);
        // The failure is armed after the open, which asks the GPUs for their formats through the
        // same GetCaps.
        if (c.failGpu1) simgpu::FailCall("GetCaps9", 0, 1, 1, E_OUTOFMEMORY);
        DDIMULTISAMPLEQUALITYLEVELSDATA q = {kFormatA, 0, 4, 0xEEEE};
        simgpu::ClearLog();
        EXPECT_EQ(Caps(D3DDDICAPS_GETMULTISAMPLEQUALITYLEVELS, &q, sizeof q), c.result);
        EXPECT_EQ(q.QualityLevels, c.levels);
        EXPECT_EQ(q.Format, kFormatA);
        EXPECT_EQ(VendorCalls(0), 1u);
        EXPECT_EQ(VendorCalls(1), 1u);
    }
}

TEST_F(Caps9Test, Type51IsTheBitsEveryGpuReports) {
    // The common bits are 1 & 3 = 1. The answer starts at 0xFF so that a value left in place would
    // show.
    simgpu::SetCaps9(0, D3DDDICAPS_TYPE51, {1, 0, 0, 0});
    simgpu::SetCaps9(1, D3DDDICAPS_TYPE51, {3, 0, 0, 0});
    Install(AfrPair());
    ASSERT_EQ(Open(), S_OK);
    UINT bits = 0xFF;
    EXPECT_EQ(Caps(D3DDDICAPS_TYPE51, &bits, sizeof bits), S_OK);
    EXPECT_EQ(bits, 1u);
    simgpu::FailCall("GetCaps9", 0, 1, 1, E_OUTOFMEMORY);
    EXPECT_EQ(Caps(D3DDDICAPS_TYPE51, &bits, sizeof bits), E_OUTOFMEMORY);
}

TEST_F(Caps9Test, OtherTypesGoToTheApplicationsGpuAlone) {
    // AfrPair makes GPU 1 the high-performance one, and that is the GPU expected to answer here.
    simgpu::SetCaps9(1, kOtherType, {7, 0, 0, 0});
    Install(AfrPair());
    ASSERT_EQ(Open(), S_OK);
    simgpu::ClearLog();
    UINT answer = 0;
    EXPECT_EQ(Caps(kOtherType, &answer, sizeof answer), S_OK);
    EXPECT_EQ(answer, 7u);
    EXPECT_EQ(VendorCalls(0), 0u);
    EXPECT_EQ(VendorCalls(1), 1u);
}

TEST_F(Caps9Test, WithoutAMergedTableEveryTypeAnswersFalse) {
    // An empty list on GPU 1 leaves no common format, so the merge yields no table. The open still
    // succeeds, but then no type is passed on, not even those that need no table.
    simgpu::SetFormats9(1, {});
    Install(AfrPair());
    ASSERT_EQ(Open(), S_OK);
    for (UINT type : std::vector<UINT>{D3DDDICAPS_GETFORMATCOUNT, D3DDDICAPS_GETFORMATDATA, D3DDDICAPS_GETMULTISAMPLEQUALITYLEVELS,
                      D3DDDICAPS_TYPE51, kOtherType}) {
        SCOPED_TRACE(type);
        std::vector<uint8_t> buffer(64, 0xAB);
        simgpu::ClearLog();
        EXPECT_EQ(Caps(type, buffer.data(), UINT(buffer.size())), S_FALSE);
        EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAB));
        EXPECT_EQ(VendorCalls(0) + VendorCalls(1), 0u);
    }
}

TEST_F(Caps9Test, AFormatCountWhoseListDoesNotFit32BitsMergesNothing) {
    // 0x0CCCCCCD entries of 20 bytes are 4 bytes more than 32 bits hold.
    simgpu::SetCaps9(1, D3DDDICAPS_GETFORMATCOUNT, {0xCD, 0xCC, 0xCC, 0x0C});
    Install(AfrPair());
    // The log is cleared before the open here, because the format queries under test are made
    // while the adapter opens.
    simgpu::ClearLog();
    ASSERT_EQ(Open(), S_OK);
    // Cut to 32 bits, the list size would be 4 bytes for over 214 million entries, so the merge
    // must stop at the count and not ask for the data.
    unsigned dataQueries = 0;
    for (const simgpu::Call& call : simgpu::Log())
        dataQueries += call.function == "GetCaps9" && call.Arg("type") == D3DDDICAPS_GETFORMATDATA;
    EXPECT_EQ(dataQueries, 0u);
    UINT count = 0xAB;
    EXPECT_EQ(Caps(D3DDDICAPS_GETFORMATCOUNT, &count, sizeof count), S_FALSE);
    EXPECT_EQ(count, 0xABu);
}

TEST_F(Caps9Test, AVendorWithoutGetCapsAnswersFalseInBothWays) {
    for (bool mgpu : {true, false}) {
        SCOPED_TRACE(mgpu ? "multi-GPU" : "single vendor adapter");
        rt_.reset();
        simgpu::Reset9();
        simgpu::SetNoGetCaps9(true);
        Install(mgpu ? AfrPair() : Group(2, 1));
        ASSERT_EQ(Open(), S_OK);
        UINT count = 0xAB;
        EXPECT_EQ(Caps(D3DDDICAPS_GETFORMATCOUNT, &count, sizeof count), S_FALSE);
        EXPECT_EQ(count, 0xABu);
        // AfrPair changed the host's name and Group does not put it back, so the second pass needs
        // an ordinary application again.
        tdnwin32::SetHostExecutable(u"C:\\Program Files\\App\\app.exe");
    }
}

TEST_F(Caps9Test, TheSingleVendorAdapterPassesEveryQueryToItsOneAdapter) {
    simgpu::SetFormats9(0, {{kFormatB, 1, 1, 1, 1}});
    simgpu::SetCaps9(0, kOtherType, {5, 0, 0, 0});
    Install(Group(2, 1));
    ASSERT_EQ(Open(), S_OK);
    ASSERT_EQ(simgpu::LiveAdapters9(), 1u);
    simgpu::ClearLog();
    UINT count = 0, answer = 0;
    // A short buffer reaches the vendor as it is, which refuses it.
    UINT small = 0;
    EXPECT_EQ(Caps(D3DDDICAPS_GETFORMATCOUNT, &count, sizeof count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Caps(kOtherType, &answer, sizeof answer), S_OK);
    EXPECT_EQ(answer, 5u);
    EXPECT_EQ(Caps(D3DDDICAPS_GETFORMATDATA, &small, sizeof small), E_INVALIDARG);
    const std::vector<simgpu::Call> log = simgpu::Log();
    // Exactly three entries mean one vendor call per query: this way adds none and keeps no
    // answers of its own.
    ASSERT_EQ(log.size(), 3u);
    for (const simgpu::Call& call : log) {
        EXPECT_EQ(call.function, "GetCaps9");
        EXPECT_EQ(call.Arg("adapter"), log[0].Arg("adapter"));
    }
    // The 4 bytes offered are less than one 20-byte format; the size arrives unchanged, so the
    // refusal is the vendor's own.
    EXPECT_EQ(log[2].Arg("size"), sizeof small);
}

}  // namespace
}  // namespace d3d9test
