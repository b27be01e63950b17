// The facts of a linked symmetric pair of a current driver on an 8-core machine, for the suites
// and programs that make settings or a profile without an adapter of their own.
#pragma once

#include "settings/mgpu_settings.h"

namespace tdntest {

inline tdn::MgpuSettingsFacts PairSettingsFacts() {
    tdn::MgpuSettingsFacts facts = {};
    facts.ProcessorCores = 8;
    facts.LogicalProcessors = 16;
    facts.GpuCount = 2;
    facts.GpuSlotCount = 2;
    facts.ApiKind = 2;
    facts.HighPerfGpu = 1;
    facts.LowPowerGpu = 0;
    facts.HasAdapterInfo = TRUE;
    facts.DriverVersionYear = 2018;
    facts.DriverVersionMinor = 1;
    facts.RefreshRate = 60;
    facts.Gpu0ChipFamily = 130;
    facts.Symmetric = TRUE;
    return facts;
}

}  // namespace tdntest
