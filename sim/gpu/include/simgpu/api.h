// What libsimgpu offers to the driver files, the simulated runtime, tdnsim and the tests: every
// function and class of its headers carries SIMGPU_API. The library is built with hidden
// visibility, so an unmarked declaration fails to link on every platform, not only under
// Windows (where a DLL that marks anything exports only what it marks).
#pragma once

#if defined(_WIN32)
#if defined(SIMGPU_BUILD)
#define SIMGPU_API __declspec(dllexport)
#else
#define SIMGPU_API __declspec(dllimport)
#endif
#else
#define SIMGPU_API __attribute__((visibility("default")))
#endif
