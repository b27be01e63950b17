// The application's extension records and the runtime's present counts as the EpMt recorders
// copy them into a command, on a two-GPU device over the simulated driver: whatever a record's
// stated size or a call's counts say, a command holds exactly what it was sized for, is refused
// when that is above the largest command, and running or taking it back leaves nothing behind.
//
// Input: up to 16 calls, each a choice byte, two u32 words (a record's stated size, a count)
// and 64 bytes of record.
#include "fuzz_machine.h"

#include "sim_device10.h"

#include "base/heap.h"
#include "mt10/epmt_record10.h"
#include "mt10/epmt_replay10.h"
#include "simgpu/simgpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr UINT kCalls = 16;
constexpr UINT kBatchBytes = 16384;
constexpr UINT kMaxCommand = 7168;
constexpr size_t kRecordRoom = 8192;  // the application's record: as long as any stated size read
constexpr UINT kArrayEntries = 512;   // the arrays behind a call's counts

// One batch of plain memory; a command above the largest is refused without draining.
class Sink final : public tdn::MtCommandSink {
public:
    Sink() : memory_(kBatchBytes + 16) {
        BYTE* start = memory_.data();
        start += (16 - reinterpret_cast<UINT_PTR>(start) % 16) % 16;
        OpenBatch = WritePtr = start;
        BytesLeft = kBatchBytes - 24;
    }
    UINT GetMaxCommandSize() override { return kMaxCommand; }
    void* AllocCommand(tdn::MtCommandHandler handler, UINT64 payloadSize) override {
        return payloadSize > kMaxCommand ? nullptr : tdn::AllocCommandPacket(this, handler, payloadSize);
    }
    void FlushBatch() override { full = true; }
    tdn::MtCommand* First() { return reinterpret_cast<tdn::MtCommand*>(OpenBatch); }
    bool full = false;

private:
    std::vector<BYTE> memory_;
};

d3d10test::SimDevice10* Device() {
    static d3d10test::SimDevice10* sim = nullptr;
    if (!sim) {
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
        sim = new d3d10test::SimDevice10(d3d10test::DispatchOptions{{0xB0020, 0xB0020}});
        if (!sim->Error.empty()) return nullptr;
        std::atexit([] { delete sim; });
    }
    return sim;
}

// A per-call block as the extension channel makes it: {u32 GPU, u64 saved value}, its heap
// block's address in the 8 bytes before it.
BYTE* PerCallBlock() {
    BYTE* raw = static_cast<BYTE*>(tdn::PrivateHeapAlloc(48));
    if (!raw) return nullptr;
    BYTE* block = reinterpret_cast<BYTE*>((reinterpret_cast<UINT_PTR>(raw) + 8 + 15) & ~UINT_PTR(15));
    std::memcpy(block - 8, &raw, 8);
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Input input(data, size);
    d3d10test::SimDevice10* sim = Device();
    if (!sim) {
        std::fprintf(stderr, "epmt_records: no simulated device\n");
        std::abort();
    }
    tdn::MgpuDevice10* device = sim->Device;
    tdnfuzz::Run("epmt_records", [&] {
        std::vector<BYTE> record(kRecordRoom);
        std::vector<BYTE> arrays(kArrayEntries * 16, 0x5A);
        std::vector<BYTE> planes(8 * tdn::kOverlayPlaneBytes);
        std::vector<const BYTE*> planePointers(8);
        alignas(8) BYTE blocks[2][16] = {};
        for (UINT call = 0; call < kCalls && !input.Empty(); ++call) {
            const UINT choice = input.U8() % 10;
            const UINT stated = input.U32();
            const UINT count = input.U32();
            const std::vector<uint8_t> bytes = input.Bytes(64);
            std::fill(record.begin(), record.end(), BYTE(0));
            if (!bytes.empty()) std::memcpy(record.data(), bytes.data(), bytes.size());
            std::memcpy(record.data(), &stated, 4);
            BYTE* perCall = nullptr;
            Sink sink;
            UINT result = 1;
            switch (choice) {
            case 0: case 1: case 2:
                perCall = PerCallBlock();
                std::memcpy(record.data() + 8, &perCall, 8);
                result = choice == 0   ? tdn::EpMtRecord10::Extension34(device, &sink, record.data(), 101 + count % 10)
                         : choice == 1 ? tdn::EpMtRecord10::Extension46(device, &sink, record.data())
                                       : tdn::EpMtRecord10::Extension47(device, &sink, record.data());
                break;
            case 3: result = tdn::EpMtRecord10::Extension49(device, &sink, record.data()); break;
            case 4: result = tdn::EpMtRecord10::Extension55(device, &sink, record.data()); break;
            case 5: {
                void* first = (count & 1) ? blocks[0] : nullptr;
                void* second = (count & 2) ? blocks[1] : nullptr;
                std::memcpy(record.data() + 32, &first, 8);
                std::memcpy(record.data() + 40, &second, 8);
                result = tdn::EpMtRecord10::Extension50(device, &sink, nullptr, nullptr, record.data());
                break;
            }
            case 6: {
                const UINT regions = count % (kArrayEntries + 1);
                const void* indices = arrays.data();
                const void* rects = arrays.data();
                std::memcpy(record.data() + 16, &indices, 8);
                std::memcpy(record.data() + 24, &rects, 8);
                std::memcpy(record.data() + 32, &regions, 4);
                result = tdn::EpMtRecord10::Extension60(device, &sink, nullptr, record.data());
                break;
            }
            case 7: {
                DXGI_DDI_ARG_PRESENT1 p = {};
                p.phSurfacesToPresent = reinterpret_cast<const DXGI_DDI_PRESENT_SURFACE*>(arrays.data());
                p.SurfacesToPresent = count % (kArrayEntries + 1);
                p.pDirtyRects = reinterpret_cast<const RECT*>(arrays.data());
                p.DirtyRects = stated % (kArrayEntries + 1);
                std::memset(arrays.data(), 0, arrays.size());  // null surface handles
                result = tdn::EpMtRecord10::Present1(device, &sink, &p);
                break;
            }
            case 8: {
                // Planes with dirty rectangles from the record, a context with entries.
                std::memset(planes.data(), 0, planes.size());
                const UINT n = count % 9;
                for (UINT i = 0; i < n; ++i) {
                    BYTE* plane = planes.data() + i * tdn::kOverlayPlaneBytes;
                    const UINT rects = record[8 + i] % 64;
                    const void* at = arrays.data();
                    std::memcpy(plane + tdn::kOverlayPlaneDirtyRectCount, &rects, 4);
                    std::memcpy(plane + tdn::kOverlayPlaneDirtyRects, &at, 8);
                    planePointers[i] = plane;
                }
                const UINT entries = stated % 9;
                std::vector<BYTE> context(tdn::kOverlayContextBytes);
                const void* entryArray = arrays.data();
                std::memcpy(context.data() + tdn::kOverlayContextEntryCount, &entries, 4);
                std::memcpy(context.data() + tdn::kOverlayContextEntries, &entryArray, 8);
                DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY p = {};
                p.pDXGIContext = context.data();
                p.PresentPlaneCount = n;
                p.pPresentPlanes =
                    reinterpret_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY* const*>(planePointers.data());
                std::memset(arrays.data(), 0, arrays.size());
                result = tdn::EpMtRecord10::PresentMultiplaneOverlay(device, &sink, &p, false, (count & 16) != 0);
                break;
            }
            default: {
                std::memset(arrays.data(), 0, arrays.size());
                DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES p = {0, reinterpret_cast<const DXGI_DDI_HRESOURCE*>(arrays.data()),
                                                             count % (kArrayEntries + 1)};
                result = tdn::EpMtRecord10::RotateResourceIdentities(device, &sink, &p);
                break;
            }
            }
            tdn::MtCommand* m = sink.First();
            const bool written = result == 0;
            if (written != (sink.WritePtr != sink.OpenBatch)) {
                std::fprintf(stderr, "epmt_records: call %u answered %u\n", choice, result);
                std::abort();
            }
            if (written) {
                if (reinterpret_cast<BYTE*>(m->Next) != sink.WritePtr) std::abort();
                // The extension commands run; the presents and rotations are only taken back.
                if (choice <= 6) m->Handler(m + 1, nullptr);
                else tdn::EpMtReleaseCommand10(m->Handler, m + 1);
            }
            // The channel keeps its block when no command took it (entry 34 never takes it).
            if (perCall && (!written || choice == 0)) tdn::EpMtFreeOutOfLine(perCall);
        }
    });
    return 0;
}
