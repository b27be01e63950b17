// The shared raw-input block that another process writes and the limiter's listener polls: the
// block's first bytes as they change, each change polled once, then what the limiter's wait
// reads of them at the present time (the mouse speed, the direction-change event's decay).
#include "fuzz_machine.h"

#include "limiter/tarso.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("limiter_input", [&] {
        static BYTE view[tdn::kRawInputBlockBytes];
        std::memset(view, 0, sizeof view);
        EnterCriticalSection(&tdn::TarsoLock);
        tdn::TarsoLoadSettings();
        tdn::Tarso.State = tdn::TarsoState{};
        tdn::Tarso.DirChangeEvent = tdn::TarsoEvent{};
        tdn::Tarso.RawInputView = view;
        std::memset(tdn::Tarso.RawInputSnapshot, 0, sizeof tdn::Tarso.RawInputSnapshot);
        LeaveCriticalSection(&tdn::TarsoLock);

        tdnfuzz::Input input(data, size);
        for (unsigned change = 0; change < 64 && !input.Empty(); ++change) {
            std::vector<uint8_t> block = input.Bytes(tdn::kRawInputSnapshotBytes);
            std::memcpy(view, block.data(), block.size());
            tdn::RawInputListenerPoll();
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            tdn::TarsoMouseSpeed(&tdn::Tarso.State, now.QuadPart, (change & 1) != 0);
            tdn::TarsoEventDecay(&tdn::Tarso.DirChangeEvent, now.QuadPart, tdn::Tarso.State.FrameCounter);
        }

        EnterCriticalSection(&tdn::TarsoLock);
        tdn::Tarso.RawInputView = nullptr;
        LeaveCriticalSection(&tdn::TarsoLock);
    });
    return 0;
}
