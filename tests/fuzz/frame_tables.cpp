// The two frame tables another component shares with the device: a 64-byte header whose second
// u32 counts the 64-byte entries after it, read through the process-memory reads (memory past
// the table's pages may be unreadable). The input: a u16 table size and the table's bytes, then
// the entry indices asked of both tables (a table that could not be read is dropped).
#include "fuzz_machine.h"

#include "sim_device10.h"

#include "simgpu/simgpu.h"
#include "win32/machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kTablePages = 3 * 4096;

d3d10test::SimDevice10* sim = nullptr;
BYTE* table = nullptr;  // whole pages; what lies after them is not the table's

d3d10test::SimDevice10* Device() {
    if (!sim) {
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
        sim = new d3d10test::SimDevice10(d3d10test::DispatchOptions{});
        table = static_cast<BYTE*>(tdnwin32::AllocateSharedBlock(kTablePages));
        std::atexit([] {
            delete sim;
            sim = nullptr;
        });
    }
    return sim->Error.empty() && table ? sim : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!Device()) {
        std::fprintf(stderr, "frame_tables: no simulated device\n");
        std::abort();
    }
    tdnfuzz::Run("frame_tables", [&] {
        tdnfuzz::Input input(data, size);
        std::vector<uint8_t> bytes = input.Bytes(input.U16() % (kTablePages + 1));
        std::memset(table, 0, kTablePages);
        if (!bytes.empty()) std::memcpy(table, bytes.data(), bytes.size());
        tdn::MgpuDevice10* d = sim->Device;
        d->FrameTables = {};
        d->FrameTables.FrameKey = 0x100000001ull;
        for (unsigned i = 0; i < 16 && !input.Empty(); ++i) {
            d->FrameTables.Tables[0] = table;
            d->FrameTables.Tables[1] = table;
            const UINT n = input.U32();
            UINT flags = 0;
            d->GetFrameTableFlags(n, &flags);
            d->LoadFrameTableFlags(n);
        }
        d->FrameTables = {};
    });
    return 0;
}
