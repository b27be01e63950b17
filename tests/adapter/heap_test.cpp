// The private heap's aligned form and the exit order of the module's threads.
#include "base/heap.h"
#include "base/startup.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(PrivateHeap, AlignedBlocksKeepTheirRawAddressAndWholeSize) {
    ASSERT_NE(tdn::PrivateHeap, nullptr);
    for (SIZE_T n : {SIZE_T(1), SIZE_T(7), SIZE_T(8), SIZE_T(56), SIZE_T(2400), SIZE_T(4097)}) {
        auto* block = static_cast<unsigned char*>(tdn::AllocAligned(n));
        ASSERT_NE(block, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
        void* raw = reinterpret_cast<void**>(block)[-1];
        EXPECT_GE(block, static_cast<unsigned char*>(raw) + 8);
        for (SIZE_T i = 0; i < n; ++i) ASSERT_EQ(block[i], 0) << n;  // zero-filled, all n bytes usable
        std::memset(block, 0xAB, n);                                  // ASan reports a short block here
        tdn::FreeAligned(block);
    }
    tdn::FreeAligned(nullptr);
    tdn::PrivateHeapFree(nullptr);
}

TEST(PrivateHeap, AlignedSizeThatCannotGrowBy16IsRefused) {
    EXPECT_EQ(tdn::AllocAligned(SIZE_T(-1) - 8), nullptr);
}

unsigned __stdcall Sleeper(void* arg) {
    WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE);
    return 7;
}

unsigned __stdcall ReleaseLater(void* arg) {
    Sleep(50);
    SetEvent(static_cast<HANDLE>(arg));
    return 0;
}

TEST(ModuleExit, WaitsForTheModulesThreadsBeforeTheHeapGoes) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned id = 0;
    auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Sleeper, go, 0, &id));
    ASSERT_NE(thread, nullptr);
    tdn::RegisterModuleThread(thread);
    auto releaser = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ReleaseLater, go, 0, &id));

    HANDLE heap = tdn::PrivateHeap;
    tdn::ModuleExit();
    // The exit routine returned only after the registered thread ended, then freed the heap.
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(tdn::PrivateHeap, nullptr);
    EXPECT_NE(heap, nullptr);

    tdn::UnregisterModuleThread(thread);
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);
    CloseHandle(thread);
    CloseHandle(go);
    tdn::PrivateHeap = HeapCreate(0, 8192, 0);  // later tests of this program use the heap again
}

}  // namespace
