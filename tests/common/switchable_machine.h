// A switchable pair on which the module moves the application between the GPUs: the kernel
// driver's migration topology answering 12 (use GPU 1), GPU 1 preferred, the entries run on
// the calling thread (no EpMt worker).
#pragma once

#include "driver_key.h"

#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"

#include <chrono>
#include <string>
#include <thread>

namespace tdntest {

// The registry value names of the settings words set (their overrides below "TDN").
inline constexpr char kSwitchableEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";        // 149
inline constexpr char kSwitchableGpuMtWorkerCount[] = "9d6899f10c42dbb3e68111f30a460eecf1386a02";  // 165
inline constexpr char kSwitchableObGpuPreference[] = "2e456ad61e1baf734180bfe69b92a04ff7c44d7a";   // 207
inline constexpr char kSwitchableHighPerfGpu[] = "c5aba0c50d17567063ac35bdbd6c2ce2bf670291";       // 208

inline void SetUpSwitchableMachine(unsigned gpuMtWorkers) {
    tdnwin32::SetHostExecutable(u"C:\\Games\\Switchable.exe");
    simkmd::Install();
    simkmd::SetTopology(simkmd::MigrationTopology());
    simkmd::SetGpuAvailability(12);
    SetTdnText(kSwitchableObGpuPreference, "2");
    SetTdnText(kSwitchableHighPerfGpu, "1");
    SetTdnText(kSwitchableEpMtEnable, "0");
    SetTdnText(kSwitchableGpuMtWorkerCount, std::to_string(gpuMtWorkers));
}

// Waits (a bounded time) until the kernel driver has served `count` availability queries of
// the devices' GPU monitors; false when it has not.
inline bool WaitForMonitorQueries(unsigned count) {
    for (int i = 0; i < 1000 && simkmd::GpuAvailabilityQueries() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return simkmd::GpuAvailabilityQueries() >= count;
}

}  // namespace tdntest
