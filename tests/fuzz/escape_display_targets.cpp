// The replies of the display-target escape, as the switchable-graphics query reads them to find
// the GPU that drives a monitor: entry counts, status words and the entries written into the
// query's block. The first input byte gives the query's flags.
#include "fuzz_machine.h"

#include "simkmd/simkmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("escape_display_targets", [&] {
        // The driver knows no targets of its own: every count and entry comes from the input
        // (the entries are never more than the block the query made for them).
        simkmd::SetTopology(tdnfuzz::GroupTopology(3, 2));
        tdnfuzz::Input input(data, size);
        const UINT flags = input.U8() & 0xF;
        tdnfuzz::ScriptEscapes(&input, {simkmd::kEscapeDisplayTargets});
        tdnfuzz::RunOmbrelQuery(flags);
    });
    return 0;
}
