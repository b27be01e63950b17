/*
 * Gives a test one simulated device at a time and short ways to read its call log. SetUp resets
 * the simulator and points the object resolvers at the doubles, so it has to run before Build
 * makes a device. Build clears the log last, which leaves out the calls made during construction.
 * TearDown destroys the device while the resolvers are still set, then checks that no two threads
 * overlapped in a vendor device.
 */
#include "dispatch_fixture.h"

#include "simgpu/calls.h"
#include "win32/failpoints.h"

namespace d3d10test {

using namespace tdn;

namespace {

UINT64 StateHandle(void* object, UINT gpu) { return static_cast<ObjectDouble*>(object)->Handles[gpu]; }
UINT64 ObjectHandle(void* object, MgpuDevice*, UINT gpu) { return static_cast<ObjectDouble*>(object)->Handles[gpu]; }
void ShaderInterfaces(void* shader, UINT* count, const UINT** interfaces, const D3D11DDIARG_POINTERDATA** data) {
    auto* s = static_cast<ShaderDouble*>(shader);
    *count = s->InstanceCount;
    *interfaces = s->Interfaces;
    *data = s->PointerData;
}

}  // namespace

void DispatchFixture::SetUp() {
    simgpu::Reset();
    simgpu::SetSupportedVersions({UINT64(0xA0001) << 32, UINT64(0xA0002) << 32, UINT64(0xB000A) << 32,
                                  UINT64(0xB000F) << 32, UINT64(0xB0010) << 32, UINT64(0xB0020) << 32});
    SetGpuObjectResolvers10({&StateHandle, &ObjectHandle, &ObjectHandle, &ShaderInterfaces});
    runtimeErrors.clear();
}

void DispatchFixture::TearDown() {
    DestroyDevice();
    SetGpuObjectResolvers10({});
    tdnwin32::ClearFailPoints();
    simgpu::ReleaseHeldCalls();
    EXPECT_EQ(simgpu::OverlappingCalls(), 0u) << "two threads were inside one vendor device at once";
    simgpu::Reset();
}

void DispatchFixture::Build(const DispatchOptions& options) {
    sim_ = std::make_unique<SimDevice10>(options);
    ASSERT_TRUE(sim_->Error.empty()) << sim_->Error;
    device_ = sim_->Device;
    simgpu::ClearLog();
}

void DispatchFixture::DestroyDevice() {
    // device_ is a plain pointer to what sim_ owns, so both go together; Drain tests device_ and
    // does nothing once it is null.
    sim_.reset();
    device_ = nullptr;
}

std::vector<simgpu::Call> DispatchFixture::Calls(unsigned gpu) { return simgpu::Log(gpu); }

std::vector<std::string> DispatchFixture::Names(unsigned gpu) {
    std::vector<std::string> names;
    for (const simgpu::Call& c : simgpu::Log(gpu)) names.push_back(c.function);
    return names;
}

void DispatchFixture::Drain() {
    if (device_) GpuMtWaitIdleAll(&device_->GpuMt);
}

}  // namespace d3d10test
