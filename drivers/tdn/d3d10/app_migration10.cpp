/*
 * Moves a running application between GPU 0 and GPU 1. Either way the GPU being left is flushed
 * first, objects and resources are prepared for the target, and only then do the adapter and
 * policy switch and the full state get replayed. GPU masks are bit sets: 1 is GPU 0, 2 is GPU 1, 3
 * is both.
 */
#include "d3d10/app_migration10.h"

#include "core/mgpu_objects.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_state_block.h"
#include "settings/mgpu_settings.h"

#include <atomic>

namespace tdn {

namespace {

// Why the adapter runs where it does after a move.
constexpr UINT kReasonAppMigrated = ReasonAppMigrated;
// The resources' contents follow the application to GPU 0.
constexpr UINT kReasonMigration = 21;
// Extension state 1 is GPU 1's.
constexpr UINT kExtensionStateOfGpu1 = 2;

// Other devices of the adapter read the primary GPU and the reason from their own threads.
void SetAdapterGpu(MgpuAdapter* adapter, UINT gpu) {
    // Stored before the GPU number, so a thread that reads the new PrimaryGpu with acquire order
    // also sees the reason.
    std::atomic_ref<UINT>(adapter->PassthroughReason).store(kReasonAppMigrated, std::memory_order_release);
    std::atomic_ref<UINT>(adapter->PrimaryGpu).store(gpu, std::memory_order_release);
    adapter->ComputeGpuMask();
}

struct ValidArgs {
    MgpuPolicy* Policy;
    UINT Mask;
};

void MakeRegisteredResourcesValid(MgpuDevice10* d, UINT mask) {
    if (!d->Policy) return;
    ValidArgs args = {d->Policy, mask};
    MgpuRegistry::ForEach(
        d->ResourceRegistry,
        [](void* object, void* c) {
            auto* a = static_cast<ValidArgs*>(c);
            a->Policy->MakeResourceValid(static_cast<MgpuResource*>(object), a->Mask, kReasonMigration);
        },
        &args);
}

void KeepMigrationTime(MgpuDevice10* d) {
    if (d->SettingsWord(MgpuSettings::MeasureMigrationTime) == 0) return;
    const float frequency = d->MigrationStart.CounterFrequency;
    // Without a recorded frequency there is no start to measure from, and the division below would
    // fail.
    if (frequency <= 0.0f) return;
    LARGE_INTEGER now = {};
    QueryPerformanceCounter(&now);
    // Ticks over frequency gives seconds: 5000 ticks at 10 MHz are 0.5 ms.
    d->MigrationStart.TimeMs = float(double(now.QuadPart - d->MigrationStart.Counter) / double(frequency) * 1000.0);
}

}  // namespace

UINT MigrateApp(MgpuDevice10* d, UINT toGpu0) {
    MgpuAdapter* adapter = d ? d->Adapter : nullptr;
    if (!adapter) return 1;
    if (toGpu0) {
        d->FlushOnGpu(1, 0, 1);
        MgpuRegistry::ForEachReapply(d->ObjectRegistry, d, 1);
        MakeRegisteredResourcesValid(d, 1);
        ReplayAllStateBlocks(d);
        // Narrowing to GPU 0 comes after the contents were made valid there, while GPU 1's copies
        // can still be read.
        MgpuRegistry::ForEachSetGpuMask(d->ObjectRegistry, d, 1);
        MgpuRegistry::ForEachResourceSetGpuMask(d->ResourceRegistry, d, 1);
        SetAdapterGpu(adapter, 0);
        if (d->Policy) d->Policy->SetCurrentGpu(0);
        d->ReplayFullState();
        d->ResetExtensionState(kExtensionStateOfGpu1);
        d->ReleaseGpus(2);
    } else {
        d->FlushOnGpu(0, 0, 1);
        EnsureGpuDevice(d, 1);
        // Both masks are widened before the objects are reapplied on GPU 1; GPU 0 stays open.
        MgpuRegistry::ForEachResourceSetGpuMask(d->ResourceRegistry, d, 3);
        MgpuRegistry::ForEachSetGpuMask(d->ObjectRegistry, d, 3);
        MgpuRegistry::ForEachReapply(d->ObjectRegistry, d, 2);
        SetAdapterGpu(adapter, 1);
        if (d->Policy) d->Policy->SetCurrentGpu(1);
        d->ReplayFullState();
    }
    d->SendAppStateEscape(0);
    KeepMigrationTime(d);
    return 0;
}

}  // namespace tdn
