// KmtAdapter against the simulated kernel-mode driver: packets as the driver receives them,
// the thunk loader, adapter open and release, the profile database and video memory.
#include "base/kmt_adapter.h"

#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using tdn::CreateKmtAdapter;
using tdn::KmtAdapter;

// The copy goes through memcpy because the offset need not be aligned: with 3 input bytes the
// output count lands at offset 211. Nothing checks the range, so offset + 4 must lie within the
// vector.
void PutWord(std::vector<uint8_t>& bytes, size_t offset, UINT32 v) { std::memcpy(bytes.data() + offset, &v, sizeof v); }
void PutWord64(std::vector<uint8_t>& bytes, size_t offset, UINT64 v) { std::memcpy(bytes.data() + offset, &v, sizeof v); }

// Byte i is seed + 7 * i modulo 256, so Pattern(3, 1) is 1, 8, 15. As 7 is odd, no value comes
// twice within 256 bytes, and a record copied a few bytes off its place shows up in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

// The input record of an escape as the driver received it.
std::vector<uint8_t> InputOf(const simkmd::EscapeRecord& e) {
    // The input starts right behind the 208 bytes of header, whose last word, at 204, is the
    // input's size. The packet must hold at least 208 + inSize bytes, as the iterators are not
    // checked.
    return std::vector<uint8_t>(e.packet.begin() + 208, e.packet.begin() + 208 + e.inSize);
}

// Writes no terminator, so the destination must be zeroed beforehand and longer than the name. An
// empty name leaves it untouched.
void CopyName(WCHAR* dst, const char16_t* src) {
    for (size_t i = 0; src[i]; ++i) dst[i] = src[i];
}

// Releases the adapter when the scope ends, also when a failed ASSERT leaves the test early, and
// so before TearDown counts the handles. It may hold null. A copy would release the same adapter a
// second time.
struct Released {
    KmtAdapter* kmt;
    ~Released() {
        if (kmt) kmt->Release();
    }
    KmtAdapter* operator->() const { return kmt; }
};

class KmtAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Install follows ResetMachine here and in the tests that reset the machine again for each
        // of their cases; keep that order.
        tdnwin32::ResetMachine();
        simkmd::Install();
        simkmd::Reset();
        // Taken last, as the level to return to: blocks already live on the private heap at this
        // point do not count as a test's leak.
        heapBlocks_ = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
    }

    // Whatever a test opened, it must have closed exactly once and freed.
    void TearDown() override {
        EXPECT_EQ(simkmd::OpenAdapterHandles(), 0u);
        EXPECT_EQ(simkmd::OpenDeviceHandles(), 0u);
        EXPECT_EQ(simkmd::BadHandleCalls(), 0u);
        EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), heapBlocks_);
    }

    // Handle 0 asks for the search over the primary displays. A fatal ASSERT can't be used in a
    // function that returns a value, so this one only records the failure and callers test for
    // null again before they use the pointer.
    static KmtAdapter* MustOpen() {
        KmtAdapter* kmt = CreateKmtAdapter(0);
        EXPECT_NE(kmt, nullptr);
        return kmt;
    }

    SIZE_T heapBlocks_ = 0;
};

// ---------------------------------------------------------------------------------------
// Escape packets
// ---------------------------------------------------------------------------------------
TEST_F(KmtAdapterTest, EscapePacketHoldsHeaderSizesAndBothRecords) {
    struct Case {
        // Sizes in bytes of the input and the output record.
        UINT32 n, m;
    };
    // Nothing at all, whole words, odd sizes that put the output count and the output at unaligned
    // offsets (211 and 215), and the sizes a profile query uses.
    const Case cases[] = {{0, 0}, {16, 32}, {3, 5}, {1152, 64}};
    const UINT32 code = 0x0BAD0103;  // not served: the driver answers a non-zero status
    Released kmt{MustOpen()};
    ASSERT_NE(kmt.kmt, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE("N=" + std::to_string(c.n) + " M=" + std::to_string(c.m));
        // All cases share one adapter, so the log is emptied for the count of exactly one escape
        // below to hold.
        simkmd::ClearLog();
        std::vector<uint8_t> in = Pattern(c.n, 1);
        // The output buffer is filled too, because its bytes travel to the driver inside the
        // packet and are compared there.
        std::vector<uint8_t> out = Pattern(c.m, 0xA0);
        UINT32 status = 0;
        // The result only tells that the call went through; the driver's refusal comes back
        // separately in status.
        EXPECT_EQ(kmt->Escape(code, c.n, in.data(), c.m, out.data(), &status), S_OK);
        EXPECT_EQ(status, simkmd::kStatusUnknownCode);

        std::vector<simkmd::EscapeRecord> escapes = simkmd::Escapes();
        ASSERT_EQ(escapes.size(), 1u);
        const simkmd::EscapeRecord& e = escapes[0];
        EXPECT_EQ(e.hAdapter, kmt->hAdapter);
        EXPECT_EQ(e.hDevice, kmt->hDevice);
        EXPECT_EQ(e.hContext, 0u);
        EXPECT_EQ(e.type, UINT(D3DKMT_ESCAPE_DRIVERPRIVATE));
        EXPECT_EQ(e.flags, 0u);

        // 208 bytes of header, the input, a 4-byte output count, the output. For N=3 and M=5 that
        // makes 220.
        const size_t size = 212 + size_t(c.n) + c.m;
        EXPECT_EQ(e.packetSize, size);
        // Starts as zeros, so a stray non-zero byte in a header field not set below fails the
        // comparison as well.
        std::vector<uint8_t> expected(size, 0);
        PutWord(expected, 0, 2);
        PutWord(expected, 4, 0x10002);
        PutWord(expected, 72, UINT32(size));
        PutWord(expected, 76, 128);
        PutWord(expected, 80, 0x10000);
        PutWord(expected, 84, code);
        PutWord(expected, 88, 2);
        PutWord(expected, 204, c.n);
        std::copy(in.begin(), in.end(), expected.begin() + 208);
        // The output count and the output move with the input's size: for N=1152 they are at 1360
        // and 1364.
        PutWord(expected, 208 + c.n, c.m);
        std::copy(out.begin(), out.end(), expected.begin() + 212 + c.n);
        EXPECT_EQ(e.packet, expected);
    }
}

TEST_F(KmtAdapterTest, EscapeReportsStatusAndCopiesOutputBackWhateverTheDriverAnswers) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        UINT32 subCode;
        HRESULT hr;
        UINT32 status;
        UINT32 outWord1;
    };
    // Fills the output words the caller leaves open, so that a word the driver answered can be
    // told from one it left alone.
    const UINT32 kCaller = 0xCCCCCCCC;
    // The result and the status are independent. A served call may carry a non-zero status (6 with
    // S_OK), and a failed call still hands back the status and the reply word (9 and 4 with
    // E_FAIL). When the thunk itself fails, status becomes 0 and the output keeps the caller's
    // words.
    const Case cases[] = {
        {"served", [] { simkmd::SetGpuAvailability(20); }, 0x0022000F, S_OK, 0, 20},
        {"refused by status",
         [] {
             simkmd::EscapeTamper t;
             t.code = simkmd::kEscapeGpuState;
             t.statusWord = 6;
             t.replyWord1 = 12;
             simkmd::TamperEscape(t);
         },
         0x0022000F, S_OK, 6, 12},
        {"refused with a failed call",
         [] {
             simkmd::EscapeTamper t;
             t.code = simkmd::kEscapeGpuState;
             t.statusWord = 9;
             t.result = STATUS_UNSUCCESSFUL;
             simkmd::TamperEscape(t);
         },
         0x0022000F, E_FAIL, 9, 4},
        {"unknown sub-code", [] {}, 0x00220099, S_OK, simkmd::kStatusUnknownCode, kCaller},
        {"thunk fails", [] { simkmd::FailThunk("D3DKMTEscape"); }, 0x0022000F, E_FAIL, 0, kCaller},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simkmd::Reset();
        // Opened after the reset and before the case is arranged, so the arranged answer or
        // failure meets the escape and not the opening. The adapter goes at the end of each round,
        // ahead of the next reset.
        Released kmt{MustOpen()};
        ASSERT_NE(kmt.kmt, nullptr);
        c.arrange();
        // Both records begin with their own size in bytes, 16 and 32; the input's second word
        // selects the sub-code.
        UINT32 in[4] = {16, c.subCode, 0, 0};
        UINT32 out[8] = {32, kCaller, kCaller, kCaller, kCaller, kCaller, kCaller, kCaller};
        UINT32 status = 0xEEEEEEEE;
        EXPECT_EQ(kmt->Escape(simkmd::kEscapeGpuState, sizeof in, in, sizeof out, out, &status), c.hr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out[0], 32u);
        EXPECT_EQ(out[1], c.outWord1);
        EXPECT_EQ(out[2], kCaller);
    }
}

TEST_F(KmtAdapterTest, EscapeRefusesEverySizeThatWrapsBeforeAllocating) {
    struct Case {
        UINT32 n, m;
    };
    // The packet size 212 + N + M is taken modulo 2^32. Comparing the wrapped sum with the minimum
    // of 212 would not be enough: 0x80000000 twice gives exactly 212, a size that looks like an
    // empty packet.
    const Case cases[] = {
        {0xFFFFFFFFu - 211, 0},       // wraps to exactly 0
        {0xFFFFFFFFu - 211, 1},       // wraps to 1
        {0x80000000u, 0x80000000u},   // wraps to 212
        {0xFFFFFFFFu, 0xFFFFFFFFu},   // wraps to 210
        {16, 0xFFFFFF40u},            // wraps to 36
    };
    Released kmt{MustOpen()};
    ASSERT_NE(kmt.kmt, nullptr);
    simkmd::ClearLog();
    // Small buffers: a packet built from the wrapped size would be read and written past them.
    uint8_t in[32] = {};
    uint8_t out[32] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE("N=" + std::to_string(c.n) + " M=" + std::to_string(c.m));
        UINT32 status = 0x5A5A5A5A;
        tdnwin32::FailHeapAlloc(0, 1);  // an allocation attempt would use up this failure
        EXPECT_EQ(kmt->Escape(0x0BAD0103, c.n, in, c.m, out, &status), E_FAIL);
        // A size refusal leaves the caller's status as it was, unlike a failing thunk, which sets
        // it to 0.
        EXPECT_EQ(status, 0x5A5A5A5Au);
        // The armed failure is still pending: nothing was allocated.
        void* probe = tdn::PrivateHeapAlloc(8);
        // Null means that this allocation met the armed failure. Had Escape allocated, the failure
        // would be used up and the probe would get a block, which the next line then gives back.
        EXPECT_EQ(probe, nullptr);
        tdn::PrivateHeapFree(probe);
        // Disarms what may be left, so that it can't hit an allocation of the next round.
        tdnwin32::ClearFailures();
    }
    EXPECT_EQ(simkmd::CallCount("D3DKMTEscape"), 0u);
}

// ---------------------------------------------------------------------------------------
// Thunk loader
// ---------------------------------------------------------------------------------------
TEST_F(KmtAdapterTest, LoadKmtThunksTellsRequiredFromOptionalEntries) {
    // hidden names an export to take away, or is null for none. sync and videoMemory tell whether
    // those optional entries must be filled after a load that succeeds.
    struct Case {
        const char* name;
        const char* hidden;
        DWORD major, minor;
        int result;
        bool sync;
        bool videoMemory;
    };
    // The version decides what is required. On 6.0 the synchronization entries stay null even with
    // no export hidden, and a missing one does no harm; on 10.0 the same missing entry fails the
    // load. The video-memory query may be absent without failing it.
    const Case cases[] = {
        {"everything", nullptr, 10, 0, 1, true, true},
        {"no video-memory query", "D3DKMTQueryVideoMemoryInfo", 10, 0, 1, true, false},
        {"Windows 6.1", nullptr, 6, 1, 1, true, true},
        {"Windows 6.0", nullptr, 6, 0, 1, false, false},
        {"Windows 6.0 without sync entries", "D3DKMTWaitForSynchronizationObject2", 6, 0, 1, false, false},
        {"first required entry missing", "D3DKMTOpenAdapterFromGdiDisplayName", 10, 0, 0, false, false},
        {"last required entry missing", "D3DKMTSetQueuedLimit", 10, 0, 0, false, false},
        {"sync entry missing", "D3DKMTWaitForSynchronizationObject2", 10, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row afresh, so that the version and the hidden export of the row before do
        // not carry over.
        tdnwin32::ResetMachine();
        simkmd::Install();
        tdnwin32::SetWindowsVersion(c.major, c.minor);
        if (c.hidden) tdnwin32::HideExport("gdi32.dll", c.hidden);
        // Must be zeroed: a table whose module field is set counts as loaded and is left alone.
        tdn::KmtThunks t = {};
        ASSERT_EQ(tdn::LoadKmtThunks(&t), c.result);
        if (c.result == 0) {
            // The whole table is compared because entries may have been found before the missing
            // one, as in the row that hides the last required entry; none of them may remain.
            const tdn::KmtThunks zero = {};
            EXPECT_EQ(std::memcmp(&t, &zero, sizeof t), 0) << "the table is cleared as a whole";
            continue;
        }
        EXPECT_NE(t.Gdi32Module, nullptr);
        for (auto entry : {reinterpret_cast<void*>(t.Escape), reinterpret_cast<void*>(t.OpenAdapterFromGdiDisplayName),
                           reinterpret_cast<void*>(t.CloseAdapter), reinterpret_cast<void*>(t.CreateDevice),
                           reinterpret_cast<void*>(t.DestroyDevice), reinterpret_cast<void*>(t.QueryAdapterInfo),
                           reinterpret_cast<void*>(t.SetQueuedLimit)}) {
            EXPECT_NE(entry, nullptr);
        }
        for (auto entry : {reinterpret_cast<void*>(t.CreateSynchronizationObject2),
                           reinterpret_cast<void*>(t.DestroySynchronizationObject),
                           reinterpret_cast<void*>(t.SignalSynchronizationObject2),
                           reinterpret_cast<void*>(t.OpenSynchronizationObject),
                           reinterpret_cast<void*>(t.WaitForSynchronizationObject2)}) {
            EXPECT_EQ(entry != nullptr, c.sync);
        }
        EXPECT_EQ(t.QueryVideoMemoryInfo != nullptr, c.videoMemory);
        // A table that holds a module is not loaded again.
        tdn::KmtThunks before = t;
        // The answer is 0 here as well, so 0 does not by itself mean that the table is empty.
        EXPECT_EQ(tdn::LoadKmtThunks(&t), 0);
        EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
        // No KmtAdapter owns this table, so the test gives back the module reference the load left
        // in it.
        FreeLibrary(t.Gdi32Module);
    }
    tdnwin32::FailModuleLoad("gdi32.dll");
    tdn::KmtThunks t = {};
    EXPECT_EQ(tdn::LoadKmtThunks(&t), 0);
    EXPECT_EQ(tdn::LoadKmtThunks(nullptr), 0);
}

TEST_F(KmtAdapterTest, AdapterOpensOnWindows60WithoutSyncEntries) {
    // Set before the opening, since the thunk table is filled while the adapter is made.
    tdnwin32::SetWindowsVersion(6, 0);
    Released kmt{MustOpen()};
    ASSERT_NE(kmt.kmt, nullptr);
    EXPECT_NE(kmt->hDevice, 0u);
    EXPECT_EQ(kmt->CreateSynchronizationObject2, nullptr);
    EXPECT_EQ(kmt->WaitForSynchronizationObject2, nullptr);
    EXPECT_EQ(kmt->QueryVideoMemoryInfo, nullptr);
}

// ---------------------------------------------------------------------------------------
// Open, CreateKmtAdapter, Release
// ---------------------------------------------------------------------------------------
TEST_F(KmtAdapterTest, PrimarySearchGoesOnPastAnAdapterThatFailsToOpen) {
    // The first flag marks a primary display, the second makes its opening fail. Only DISPLAY3 is
    // both primary and able to open.
    simkmd::AdapterDesc secondary{u"\\\\.\\DISPLAY1", false};
    simkmd::AdapterDesc broken{u"\\\\.\\DISPLAY2", true, true};
    simkmd::AdapterDesc good{u"\\\\.\\DISPLAY3", true};
    simkmd::SetAdapters({secondary, broken, good});
    Released kmt{MustOpen()};
    ASSERT_NE(kmt.kmt, nullptr);

    // The log holds the other thunks' calls too, so the openings are picked out, in the order they
    // were made.
    std::vector<simkmd::CallRecord> opens;
    for (const simkmd::CallRecord& c : simkmd::Calls()) {
        if (c.thunk == "D3DKMTOpenAdapterFromGdiDisplayName") opens.push_back(c);
    }
    ASSERT_EQ(opens.size(), 2u) << "the non-primary display is not tried";
    EXPECT_NE(opens[0].result, STATUS_SUCCESS);
    EXPECT_EQ(opens[1].result, STATUS_SUCCESS);
    std::vector<simkmd::HandleRecord> adapters = simkmd::AdapterHandles();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].adapterIndex, 2u);
    EXPECT_EQ(kmt->hAdapter, adapters[0].handle);
    std::vector<simkmd::AdapterInfoQuery> queries = simkmd::AdapterInfoQueries();
    // A single query, on the handle that was kept: the display that failed to open is not asked.
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].hAdapter, kmt->hAdapter);
    EXPECT_EQ(queries[0].type, UINT(KMTQAITYPE_UMDRIVERPRIVATE));
    EXPECT_EQ(queries[0].size, 2400u);
}

TEST_F(KmtAdapterTest, FailedOpenGivesNullAndClosesEverything) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // The failures come in the order of the opening's stages: loading the thunks, finding a
    // display, making the device, reading the adapter information. The later ones have an adapter,
    // and the last two a device as well, to give back. The 2401-byte block is one byte more than
    // the query has room for.
    const Case cases[] = {
        {"gdi32 missing", [] { tdnwin32::FailModuleLoad("gdi32.dll"); }},
        {"required thunk missing", [] { tdnwin32::HideExport("gdi32.dll", "D3DKMTCreateDevice"); }},
        {"no primary display", [] { simkmd::SetAdapters({simkmd::AdapterDesc{u"\\\\.\\DISPLAY1", false}}); }},
        {"every primary fails to open",
         [] {
             simkmd::SetAdapters({simkmd::AdapterDesc{u"\\\\.\\DISPLAY1", true, true},
                                  simkmd::AdapterDesc{u"\\\\.\\DISPLAY2", true, true}});
         }},
        {"device creation fails", [] { simkmd::FailThunk("D3DKMTCreateDevice"); }},
        {"adapter information fails", [] { simkmd::FailThunk("D3DKMTQueryAdapterInfo"); }},
        {"adapter information larger than 2400 bytes",
         [] { simkmd::SetAdapterInfoBlock(std::vector<uint8_t>(2401, 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdnwin32::ResetMachine();
        simkmd::Install();
        simkmd::Reset();
        c.arrange();
        EXPECT_EQ(CreateKmtAdapter(0), nullptr);
        EXPECT_EQ(simkmd::OpenAdapterHandles(), 0u);
        EXPECT_EQ(simkmd::OpenDeviceHandles(), 0u);
        // The records outlive the handles, so a count of 1 rules out a second close, which the
        // number of open handles alone would not show. Where the failure came before any opening,
        // there is nothing to go through.
        for (const auto& h : simkmd::AdapterHandles()) EXPECT_EQ(h.closeCalls, 1u);
        for (const auto& h : simkmd::DeviceHandles()) EXPECT_EQ(h.closeCalls, 1u);
        EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), heapBlocks_);
    }
}

TEST_F(KmtAdapterTest, ReleaseDestroysTheDeviceThenClosesTheAdapterOnce) {
    // An adapter handle passed in belongs to the KmtAdapter from then on: Release closes it just
    // like one found by the search.
    for (bool givenHandle : {false, true}) {
        SCOPED_TRACE(givenHandle ? "given adapter handle" : "primary display");
        simkmd::Reset();
        D3DKMT_HANDLE given = 0;
        if (givenHandle) {
            // The step through void (*)() keeps compilers from warning about a cast between unlike
            // function types.
            auto open = reinterpret_cast<PFND3DKMT_OPENADAPTERFROMGDIDISPLAYNAME>(reinterpret_cast<void (*)()>(
                GetProcAddress(GetModuleHandleA("gdi32.dll"), "D3DKMTOpenAdapterFromGdiDisplayName")));
            ASSERT_NE(open, nullptr);
            // Zeroed because CopyName writes no terminator.
            D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME args = {};
            CopyName(args.DeviceName, u"\\\\.\\DISPLAY1");
            ASSERT_EQ(open(&args), STATUS_SUCCESS);
            given = args.hAdapter;
        }
        // Drops the test's own opening, so that the count of openings checked below covers
        // CreateKmtAdapter alone.
        simkmd::ClearLog();
        KmtAdapter* kmt = CreateKmtAdapter(given);
        ASSERT_NE(kmt, nullptr);
        // Copied now, as kmt must not be read once it is released.
        const D3DKMT_HANDLE adapter = kmt->hAdapter;
        const D3DKMT_HANDLE device = kmt->hDevice;
        if (givenHandle) {
            EXPECT_EQ(adapter, given);
            EXPECT_EQ(simkmd::CallCount("D3DKMTOpenAdapterFromGdiDisplayName"), 0u);
        }
        EXPECT_NE(adapter, 0u);
        EXPECT_NE(device, 0u);
        EXPECT_NE(device, adapter);
        simkmd::ClearLog();
        kmt->Release();

        std::vector<simkmd::CallRecord> calls = simkmd::Calls();
        // The device was made on the adapter, so it has to go first; swapping the two calls in
        // Release would fail here.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].thunk, "D3DKMTDestroyDevice");
        EXPECT_EQ(calls[0].handle, device);
        EXPECT_EQ(calls[0].result, STATUS_SUCCESS);
        EXPECT_EQ(calls[1].thunk, "D3DKMTCloseAdapter");
        EXPECT_EQ(calls[1].handle, adapter);
        EXPECT_EQ(calls[1].result, STATUS_SUCCESS);
        for (const auto& h : simkmd::AdapterHandles()) EXPECT_EQ(h.closeCalls, 1u);
        for (const auto& h : simkmd::DeviceHandles()) EXPECT_EQ(h.closeCalls, 1u);
    }
}

// ---------------------------------------------------------------------------------------
// Profile database
// ---------------------------------------------------------------------------------------
TEST_F(KmtAdapterTest, QueryProfileDataSendsTheOpsSubCodeAndTheRequestAsWritten) {
    const std::vector<uint8_t> recordBytes = Pattern(40, 3);
    simkmd::AddProfileRecord({0, u"game.exe", u"C:\\Games\\", recordBytes});
    Released kmt{MustOpen()};
    ASSERT_NE(kmt.kmt, nullptr);
    // The op is an index into this table, not the sub-code itself: op 0 sends 3, op 4 sends 12.
    const UINT32 subCodes[] = {3, 5, 6, 7, 12};
    for (UINT32 op = 0; op < 5; ++op) {
        SCOPED_TRACE("op " + std::to_string(op));
        simkmd::ClearLog();
        tdn::ProfileDataQuery query = {};
        CopyName(query.Name, u"game.exe");
        CopyName(query.Path, u"C:\\Games\\");
        // The 48 bytes run from 0x40 to 0x6F, all different, so a shifted or cut copy is noticed.
        for (size_t i = 0; i < sizeof query.RequestBytes; ++i) query.RequestBytes[i] = uint8_t(0x40 + i);
        // 0 is success for the queries, the reverse of LoadKmtThunks, where 1 is.
        ASSERT_EQ(kmt->QueryProfileData(op, &query), 0);
        EXPECT_EQ(query.ByteCount, recordBytes.size());
        EXPECT_EQ(query.RecordHandle, simkmd::ProfileRecordHandle(0));

        std::vector<simkmd::EscapeRecord> escapes = simkmd::Escapes();
        ASSERT_EQ(escapes.size(), 1u);
        const simkmd::EscapeRecord& e = escapes[0];
        EXPECT_EQ(e.code, 0x03002903u);
        EXPECT_EQ(e.subCode, subCodes[op]);
        ASSERT_EQ(e.inSize, 1152u);
        ASSERT_EQ(e.outSize, 64u);
        // The record is its size at 0, 512 bytes of name at 4, 512 of path at 516, the 48 request
        // bytes at 1028 and the sub-code at 1076; the rest up to 1152 must be zero.
        std::vector<uint8_t> request(1152, 0);
        PutWord(request, 0, 1152);
        std::memcpy(request.data() + 4, query.Name, 512);
        std::memcpy(request.data() + 516, query.Path, 512);
        std::memcpy(request.data() + 1028, query.RequestBytes, 48);
        PutWord(request, 1076, subCodes[op]);
        EXPECT_EQ(InputOf(e), request);
        std::vector<uint8_t> reply(64, 0);
        PutWord(reply, 0, 64);
        // The output record begins behind the header, the input and the output count, at 208 +
        // 1152 + 4 = 1364. Only its size word is set when it leaves.
        EXPECT_EQ(std::vector<uint8_t>(e.packet.begin() + 212 + 1152, e.packet.end()), reply);
    }
}

TEST_F(KmtAdapterTest, QueryProfileDataRefusalsAndDriverAnswers) {
    struct Case {
        const char* name;
        UINT32 op;
        const char16_t* fileName;
        std::function<void()> arrange;
        int result;
        // Whether the request gets as far as the thunk.
        bool sent;
    };
    auto refuse = [] {
        simkmd::EscapeTamper t;
        t.code = simkmd::kEscapeProfileQuery;
        t.statusWord = 3;
        simkmd::TamperEscape(t);
    };
    // Result 0 does not mean that a record was found: an unknown executable and a driver's refusal
    // give it too. Only the zero count and handle tell. Result 1 stands for a request turned down
    // before sending, or a failed escape.
    const Case cases[] = {
        {"op 5", 5, u"game.exe", [] {}, 1, false},
        {"op far out of range", 0xFFFFFFFFu, u"game.exe", [] {}, 1, false},
        {"empty name", 0, u"", [] {}, 1, false},
        {"unknown executable", 0, u"other.exe", [] {}, 0, true},
        {"non-zero status", 0, u"game.exe", refuse, 0, true},
        {"failed escape", 0, u"game.exe", [] { simkmd::FailThunk("D3DKMTEscape"); }, 1, true},
    };
    Released kmt{MustOpen()};
    ASSERT_NE(kmt.kmt, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simkmd::ClearProfileRecords();
        simkmd::AddProfileRecord({0, u"game.exe", u"", Pattern(24, 1)});
        simkmd::ClearLog();
        c.arrange();
        tdn::ProfileDataQuery query = {};
        CopyName(query.Name, c.fileName);
        // Stale values, which a request that was sent has to clear even when its escape fails;
        // otherwise a caller could go on with an old record handle.
        query.ByteCount = 0x1234;
        query.RecordHandle = 0x5678;
        EXPECT_EQ(kmt->QueryProfileData(c.op, &query), c.result);
        EXPECT_EQ(simkmd::CallCount("D3DKMTEscape"), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(query.ByteCount, 0u);
            EXPECT_EQ(query.RecordHandle, 0u);
        }
    }
}

TEST_F(KmtAdapterTest, ReadProfileDataNeverReportsMoreThanTheBufferOrARefusalAsSuccess) {
    struct Case {
        // byteCount is what the call must report, bytesWritten how much of the record really ends
        // up in the buffer; the two can differ.
        const char* name;
        size_t recordBytes;
        std::function<void()> arrange;
        int result;
        UINT32 byteCount;
        size_t bytesWritten;
    };
    const UINT32 kBuffer = 64;
    auto tamper = [](std::optional<UINT> status, std::optional<UINT> word1) {
        // Captures by value, because the returned function runs after the call to tamper has
        // ended. A nullopt leaves that word to the simulated driver.
        return [=] {
            simkmd::EscapeTamper t;
            t.code = simkmd::kEscapeProfileRead;
            t.statusWord = status;
            t.replyWord1 = word1;
            simkmd::TamperEscape(t);
        };
    };
    // The reported count is held to the buffer's 64 bytes: a reply of 0x7FFFFFFF gives 64 with
    // result 1. A reply of 0 leaves the caller's 64 in place and succeeds, though 40 bytes were
    // written. After a refusal the buffer may hold data, so the result must be looked at first.
    const Case cases[] = {
        {"record fits", 40, [] {}, 0, 40, 40},
        {"record fills the buffer", 64, [] {}, 0, 64, 64},
        {"record larger than the buffer", 100, [] {}, 1, kBuffer, 64},
        {"reply count beyond the buffer", 40, tamper(std::nullopt, 0x7FFFFFFFu), 1, kBuffer, 40},
        {"reply count 0 keeps the count", 40, tamper(std::nullopt, 0u), 0, kBuffer, 40},
        {"refused by status", 40, tamper(5u, std::nullopt), 1, kBuffer, 40},
        {"failed escape", 40, [] { simkmd::FailThunk("D3DKMTEscape"); }, 1, kBuffer, 0},
    };
    Released kmt{MustOpen()};
    ASSERT_NE(kmt.kmt, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simkmd::ClearProfileRecords();
        const std::vector<uint8_t> record = Pattern(c.recordBytes, 9);
        simkmd::AddProfileRecord({0, u"game.exe", u"", record});
        simkmd::ClearLog();
        c.arrange();
        // The filler shows where writing stopped: past bytesWritten it must still be 0xEE.
        std::vector<uint8_t> buffer(kBuffer, 0xEE);
        tdn::ProfileDataRead read = {};
        read.Buffer = buffer.data();
        read.ByteCount = kBuffer;
        read.RecordHandle = simkmd::ProfileRecordHandle(0);
        EXPECT_EQ(kmt->ReadProfileData(&read), c.result);
        EXPECT_EQ(read.ByteCount, c.byteCount);
        std::vector<uint8_t> expected(kBuffer, 0xEE);
        std::copy(record.begin(), record.begin() + c.bytesWritten, expected.begin());
        EXPECT_EQ(buffer, expected);

        std::vector<simkmd::EscapeRecord> escapes = simkmd::Escapes();
        ASSERT_EQ(escapes.size(), 1u);
        EXPECT_EQ(escapes[0].code, 0x03002A03u);
        ASSERT_EQ(escapes[0].inSize, 64u);
        ASSERT_EQ(escapes[0].outSize, 64u);
        std::vector<uint8_t> request(64, 0);
        PutWord(request, 0, 64);
        // The size sent is the caller's original one; read.ByteCount may have been changed by the
        // reply by now.
        PutWord(request, 4, kBuffer);
        PutWord64(request, 8, read.RecordHandle);
        // The request carries the buffer's address, so the record's bytes go straight to the
        // caller's memory and not through the 64-byte output record.
        PutWord64(request, 16, UINT64(reinterpret_cast<uintptr_t>(buffer.data())));
        EXPECT_EQ(InputOf(escapes[0]), request);
    }

    // Nothing is sent without a record handle or a buffer.
    simkmd::ClearLog();
    // May stay uninitialised, since each of the calls below is turned down before the buffer is
    // used.
    uint8_t buffer[8];
    tdn::ProfileDataRead noHandle = {};
    noHandle.Buffer = buffer;
    noHandle.ByteCount = sizeof buffer;
    tdn::ProfileDataRead noBuffer = {};
    noBuffer.RecordHandle = simkmd::ProfileRecordHandle(0);
    noBuffer.ByteCount = sizeof buffer;
    EXPECT_EQ(kmt->ReadProfileData(&noHandle), 1);
    EXPECT_EQ(kmt->ReadProfileData(&noBuffer), 1);
    EXPECT_EQ(kmt->ReadProfileData(nullptr), 1);
    EXPECT_EQ(simkmd::CallCount("D3DKMTEscape"), 0u);
}

// ---------------------------------------------------------------------------------------
// Video memory
// ---------------------------------------------------------------------------------------
TEST_F(KmtAdapterTest, QueryVideoMemoryFillsOneRecordPerPhysicalAdapter) {
    // Four different figures for each base, so that two fields swapped in the report can't go
    // unnoticed. Adapter 0 gets 0x1001 to 0x1004 locally and 0x1101 to 0x1104 non-locally; adapter
    // 1 has the same from 0x2000.
    auto figures = [](UINT64 base) { return simkmd::VideoMemoryInfo{base + 1, base + 2, base + 3, base + 4}; };
    for (UINT index = 0; index < 2; ++index) {
        simkmd::SetVideoMemory(index, D3DKMT_MEMORY_SEGMENT_GROUP_LOCAL, figures(0x1000 * (index + 1)));
        simkmd::SetVideoMemory(index, D3DKMT_MEMORY_SEGMENT_GROUP_NON_LOCAL, figures(0x1000 * (index + 1) + 0x100));
    }
    Released kmt{MustOpen()};
    ASSERT_NE(kmt.kmt, nullptr);

    tdn::KmtVideoMemoryReport report = {};
    // Set by the caller: it tells how many records to fill.
    report.PhysicalAdapterCount = 2;
    ASSERT_EQ(kmt->QueryVideoMemory(&report), 0);
    for (UINT index = 0; index < 2; ++index) {
        SCOPED_TRACE("physical adapter " + std::to_string(index));
        const tdn::KmtVideoMemoryCounts& r = report.Adapters[index];
        const UINT64 local = 0x1000 * (index + 1);
        const UINT64 nonLocal = local + 0x100;
        // budget, usage, available for reservation, current reservation
        EXPECT_EQ(r.LocalBudget, local + 1);
        EXPECT_EQ(r.LocalCurrentUsage, local + 2);
        // The report has the last two figures the other way round from the simulated driver's
        // answer: the fourth comes before the third.
        EXPECT_EQ(r.LocalAvailableForReservation, local + 4);
        EXPECT_EQ(r.LocalCurrentReservation, local + 3);
        EXPECT_EQ(r.NonLocalBudget, nonLocal + 1);
        EXPECT_EQ(r.NonLocalCurrentUsage, nonLocal + 2);
        EXPECT_EQ(r.NonLocalAvailableForReservation, nonLocal + 4);
        EXPECT_EQ(r.NonLocalCurrentReservation, nonLocal + 3);
    }

    // The second physical adapter's first query fails: the first record stays, 1.
    simkmd::FailThunk("D3DKMTQueryVideoMemoryInfo", 2, 1);
    tdn::KmtVideoMemoryReport partial;
    // The filler comes before the count is set, as it covers the whole report. It makes a record
    // that was not reached recognisable.
    std::memset(&partial, 0xAB, sizeof partial);
    partial.PhysicalAdapterCount = 2;
    EXPECT_EQ(kmt->QueryVideoMemory(&partial), 1);
    // 0x1000 + 0x100 + 1, the first adapter's non-local budget: what was filled before the failure
    // is not taken back, so result 1 can come with a partly filled report.
    EXPECT_EQ(partial.Adapters[0].NonLocalBudget, 0x1101u);
    EXPECT_EQ(partial.Adapters[1].LocalBudget, 0xABABABABABABABABull);

    simkmd::ClearLog();
    tdn::KmtVideoMemoryReport none = {};
    // A count of zero is a success that asks nothing, whereas 5 is refused before the first query,
    // so no record is touched for it.
    EXPECT_EQ(kmt->QueryVideoMemory(&none), 0);
    tdn::KmtVideoMemoryReport tooMany = {};
    tooMany.PhysicalAdapterCount = 5;
    EXPECT_EQ(kmt->QueryVideoMemory(&tooMany), 1);
    EXPECT_EQ(kmt->QueryVideoMemory(nullptr), 1);
    EXPECT_EQ(simkmd::CallCount("D3DKMTQueryVideoMemoryInfo"), 0u);
}

TEST_F(KmtAdapterTest, QueryVideoMemoryWithoutTheThunkFails) {
    // Hidden before the opening, which is when the thunks are looked up. The adapter still opens
    // without this entry; only the query itself answers 1.
    tdnwin32::HideExport("gdi32.dll", "D3DKMTQueryVideoMemoryInfo");
    Released kmt{MustOpen()};
    ASSERT_NE(kmt.kmt, nullptr);
    tdn::KmtVideoMemoryReport report = {};
    report.PhysicalAdapterCount = 1;
    EXPECT_EQ(kmt->QueryVideoMemory(&report), 1);
}

}  // namespace
