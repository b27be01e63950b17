// The simulated GPUs' capability answers per GPU: a format's support bits and a format's
// quality levels at a sample count. A GPU answers what is set for it, else the driver's own
// answer (from the formats it reads and writes); Reset clears every setting.
#pragma once

#include "ddi/d3d10umddi.h"
#include "simgpu/api.h"

#include <optional>

namespace simgpu {

SIMGPU_API void SetFormatSupport(unsigned gpu, DXGI_FORMAT format, UINT support);
SIMGPU_API void SetMultisampleQualityLevels(unsigned gpu, DXGI_FORMAT format, UINT sampleCount, UINT levels);

namespace detail {
std::optional<UINT> FormatSupportAnswer(unsigned gpu, DXGI_FORMAT format);
std::optional<UINT> QualityLevelsAnswer(unsigned gpu, DXGI_FORMAT format, UINT sampleCount);
void ResetCapsAnswers();
}  // namespace detail

}  // namespace simgpu
