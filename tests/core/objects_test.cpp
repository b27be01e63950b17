// Replicated DDI objects and the device's registry over the test flavour's per-GPU call log.
#include "test_device.h"

#include "../common/test_platform.h"
#include "adapter/mgpu_adapter10.h"
#include "base/heap.h"
#include "core/mgpu_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using coretest::RuntimeSide;
using coretest::TestDevice;

// Objects as a flavour makes them: on the private heap, keeping their creation description.
template <typename Base>
class Stored final : public Base {
public:
    // Keeps the pointer alone, so the description has to outlive the object: a later SetGpuMask
    // can read it again through GetCreateDesc.
    explicit Stored(const void* desc) : desc_(desc) {}
    // Builds the object by placement new in a private heap block and gives null when the heap has
    // none. The block must go back through PrivateHeapFree, which DeletingDestructor does, and not
    // through operator delete.
    static Stored* Make(const void* desc) {
        void* memory = tdn::PrivateHeapAlloc(sizeof(Stored));
        return memory ? ::new (memory) Stored(desc) : nullptr;
    }
    const void* GetCreateDesc() override { return desc_; }
    // Notes the mask instead of redoing work, so a test can see that a registry walk reached this
    // object and with which mask.
    void ReapplyOnGpus(tdn::MgpuDevice*, UINT mask) override { reapplied.push_back(mask); }
    // Runs the destructor first and then frees the block if bit 0 of flags is set. With flags 0
    // the object is ended but its memory stays with the caller. After the destructor, `this`
    // serves as a plain address.
    void DeletingDestructor(UINT flags) override {
        this->~Stored();
        if (flags & 1u) tdn::PrivateHeapFree(this);
    }
    std::vector<UINT> reapplied;

private:
    const void* desc_;
};
using Layout = Stored<tdn::MgpuElementLayout>;
using Shader = Stored<tdn::MgpuShader>;

// Adds no state to the library's video object; it exists so that one can be placed on the private
// heap, as the destroy routines expect to find it.
class Video final : public tdn::MgpuVideoObject {
public:
    static Video* Make() {
        void* memory = tdn::PrivateHeapAlloc(sizeof(Video));
        return memory ? ::new (memory) Video() : nullptr;
    }
};

class ObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdnwin32::ResetMachine();
        // The baseline is taken after the machine reset and before the flavour is made, so the
        // flavour's own blocks count as well when TearDown compares.
        blocks_ = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
        // Three GPUs, so 0x7 names them all and slot 3 of a handle array lies outside the device.
        flavour_ = std::make_unique<coretest::FlavourOnAdapter>(3);
        device_ = flavour_->device;
        adapter_ = flavour_->adapter;
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override {
        // The registry hangs off the device, so it goes before flavour_.reset() takes the device
        // away.
        tdn::MgpuRegistry::Destroy(device_->ObjectRegistry);
        flavour_.reset();
        // Every test of this fixture is thereby a leak check: an object, registry or flavour block
        // that was not given back leaves the count above the baseline.
        EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), blocks_);
    }
    // Taking the calls also empties the log, so a bare TakeCalls() in a test discards what the
    // set-up logged and the next comparison sees later calls alone.
    std::vector<std::string> TakeCalls() { return flavour_->TakeCalls(); }
    std::unique_ptr<coretest::FlavourOnAdapter> flavour_;
    tdn::MgpuAdapter* adapter_ = nullptr;
    // Borrowed from flavour_, like adapter_; neither may be used after the reset.
    TestDevice* device_ = nullptr;
    SIZE_T blocks_ = 0;
};

TEST_F(ObjectsTest, ALayoutThatFailsOnAGpuKeepsWhatItMadeAndDestroyReleasesIt) {
    const int desc = 7;
    Layout* layout = Layout::Make(&desc);
    ASSERT_NE(layout, nullptr);
    // Mask 0x7 asks for GPUs 0, 1 and 2 in rising order. GPU 0 succeeds, GPU 1 is told to fail,
    // and GPU 2 is not tried, so the log holds two creations, the failed one included.
    device_->FailCreateOnGpu = 1;
    layout->SetGpuMask(device_, 0x7);
    EXPECT_NE(layout->GpuHandles[0], 0u);
    EXPECT_EQ(layout->GpuHandles[1], 0u);
    EXPECT_EQ(layout->GpuHandles[2], 0u);  // the walk ended at the failure
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"CreateElementLayoutOnGpu:0", "CreateElementLayoutOnGpu:1"}));
    EXPECT_EQ(device_->LastCreateArgs, &desc);
    // Release goes by the handles and not by the requested mask: the one nonzero handle, on GPU 0,
    // gives the one destroy call.
    tdn::DestroyElementLayoutObject(layout, device_);
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"DestroyElementLayoutOnGpu:0"});
}

TEST_F(ObjectsTest, AShaderFollowsItsMaskFromTheStoredDescription) {
    const int desc = 9;
    Shader* shader = Shader::Make(&desc);
    ASSERT_NE(shader, nullptr);
    // Set by hand because this shader does not pass through InitShaderObject. The destroy call
    // carries it as its last number: "DestroyShaderOnGpu:1:2" is GPU 1, kind 2.
    shader->ShaderKind = 2;
    shader->SetGpuMask(device_, 0x3);
    // Remembered to show that GPU 0's copy survives both mask changes; a shader remade there could
    // come back with another handle.
    UINT64 first0 = shader->GpuHandles[0];
    TakeCalls();
    shader->SetGpuMask(device_, 0x1);  // GPU 1's copy only goes
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"DestroyShaderOnGpu:1:2"});
    EXPECT_EQ(shader->GpuHandles[1], 0u);
    // Cleared so that the check below can pass only if the second creation on GPU 1 was handed the
    // stored description again.
    device_->LastCreateArgs = nullptr;
    shader->SetGpuMask(device_, 0x3);  // and comes back from the description
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"CreateShaderOnGpu:1"});
    EXPECT_EQ(device_->LastCreateArgs, &desc);
    EXPECT_EQ(shader->GpuHandles[0], first0);
    EXPECT_NE(shader->GpuHandles[1], 0u);
    tdn::DestroyShaderObject(shader, device_);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"DestroyShaderOnGpu:0:2", "DestroyShaderOnGpu:1:2"}));
}

TEST_F(ObjectsTest, TheRegistryWalksEveryRegisteredObjectAndDestroyLeavesIt) {
    device_->ObjectRegistry = tdn::MgpuRegistry::Create();
    ASSERT_NE(device_->ObjectRegistry, nullptr);
    // While this is set, destroying an object also takes it out of the device's registry; the end
    // of the test switches it off and on to show both sides.
    adapter_->AppMigrationActive = 1;
    const int desc = 1;
    std::vector<Layout*> layouts;
    for (int i = 0; i < 3; ++i) {
        Layout* l = Layout::Make(&desc);
        ASSERT_NE(l, nullptr);
        l->SetGpuMask(device_, 0x3);
        // Insert answers 0 on success.
        ASSERT_EQ(tdn::MgpuRegistry::Insert(device_->ObjectRegistry, l), 0u);
        layouts.push_back(l);
    }
    EXPECT_EQ(tdn::MgpuRegistry::Count(device_->ObjectRegistry), 3u);
    TakeCalls();
    // Going from 0x3 to 0x5 keeps GPU 0, drops GPU 1 and adds GPU 2. With three layouts that makes
    // three destroys and three creations, which are counted because the order of the walk is not
    // part of the promise.
    tdn::MgpuRegistry::ForEachSetGpuMask(device_->ObjectRegistry, device_, 0x5);
    std::vector<std::string> calls = TakeCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DestroyElementLayoutOnGpu:1"), 3);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateElementLayoutOnGpu:2"), 3);
    tdn::MgpuRegistry::ForEachReapply(device_->ObjectRegistry, device_, 0x4);
    for (Layout* l : layouts) EXPECT_EQ(l->reapplied, std::vector<UINT>{0x4});

    // Destroying takes an object out; without migration nothing is asked of the registry.
    tdn::DestroyElementLayoutObject(layouts[0], device_);
    EXPECT_EQ(tdn::MgpuRegistry::Count(device_->ObjectRegistry), 2u);
    adapter_->AppMigrationActive = 0;
    // With migration off the layout is destroyed but its entry stays, so the count remains 2.
    tdn::DestroyElementLayoutObject(layouts[1], device_);
    EXPECT_EQ(tdn::MgpuRegistry::Count(device_->ObjectRegistry), 2u);
    // The entry left behind names a layout that is gone, so it must leave the table before another
    // walk would call into it. The pointer serves here as a key.
    tdn::MgpuRegistry::Remove(device_->ObjectRegistry, layouts[1]);
    adapter_->AppMigrationActive = 1;
    tdn::DestroyElementLayoutObject(layouts[2], device_);
    EXPECT_EQ(tdn::MgpuRegistry::Count(device_->ObjectRegistry), 0u);
    // Walks of a registry that was never made do nothing.
    tdn::MgpuRegistry::ForEachSetGpuMask(nullptr, device_, 0x1);
}

TEST_F(ObjectsTest, EachVideoObjectKindIsDestroyedOnTheGpusThatHoldIt) {
    using Routine = void (*)(tdn::MgpuVideoObjectBase*, tdn::MgpuDevice*);
    struct Case {
        Routine routine;
        const char* op;
    };
    const Case cases[] = {{&tdn::DestroyVideoDecoderObject, "DestroyVideoDecoderOnGpu"},
                          {&tdn::DestroyVideoProcessorEnumObject, "DestroyVideoProcessorEnumOnGpu"},
                          {&tdn::DestroyVideoProcessorObject, "DestroyVideoProcessorOnGpu"},
                          {&tdn::DestroyCryptoSessionObject, "DestroyCryptoSessionOnGpu"},
                          {&tdn::DestroyAuthenticatedChannelObject, "DestroyAuthenticatedChannelOnGpu"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Made afresh for each routine, since the routine destroys the object it is given.
        Video* v = Video::Make();
        ASSERT_NE(v, nullptr);
        // Handles are planted directly instead of being created. GPU 1 stays without one, so a
        // correct routine logs GPUs 0 and 2 and passes over both the gap and slot 3.
        v->GpuHandles[0] = 0x10;
        v->GpuHandles[2] = 0x30;
        v->GpuHandles[3] = 0x40;  // beyond the device's three GPUs: not the device's to destroy
        c.routine(v, device_);
        EXPECT_EQ(TakeCalls(), (std::vector<std::string>{std::string(c.op) + ":0", std::string(c.op) + ":2"}));
    }
}


// A walk's own thread may change the registry from inside it (a transfer that makes or frees a
// registered staging resource): its removals take effect at once for the walk, which passes
// over what was removed, and its inserts wait until the walk ends; another thread's change
// waits for the lock.
TEST(RegistryWalk, TheWalkersOwnChangesWaitForItsEndAndRemovedEntriesAreSkipped) {
    tdn::MgpuRegistry* registry = tdn::MgpuRegistry::Create();
    ASSERT_NE(registry, nullptr);
    // The registry stores bare pointers, so the addresses of plain integers will do as objects and
    // no device is needed.
    int objects[6] = {};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(tdn::MgpuRegistry::Insert(registry, &objects[i]), 0u);
    // ForEach takes a function pointer and a context, so the lambda cannot capture; all it needs
    // travels in this struct.
    struct Walk {
        tdn::MgpuRegistry* Registry;
        int* Objects;
        std::vector<int*> Visited;
        std::atomic<bool> OtherDone{false};
    } walk{registry, objects, {}, {}};
    std::thread other;
    tdn::MgpuRegistry::ForEach(
        registry,
        [](void* object, void* context) {
            auto* w = static_cast<Walk*>(context);
            w->Visited.push_back(static_cast<int*>(object));
            // Later visits would merely be recorded, so the length of Visited tells whether a
            // removed entry was still reached.
            if (w->Visited.size() != 1) return;
            // The first visit removes every other entry and adds two new ones, one of which
            // it removes again.
            for (int i = 0; i < 4; ++i) {
                // Which of the four objects comes first is not fixed, so the visited one is
                // recognised by its address and kept.
                if (&w->Objects[i] != object) tdn::MgpuRegistry::Remove(w->Registry, &w->Objects[i]);
            }
            tdn::MgpuRegistry::Insert(w->Registry, &w->Objects[4]);
            tdn::MgpuRegistry::Insert(w->Registry, &w->Objects[5]);
            // Object 5 is still a waiting insert at this point. Removing it must cancel that
            // insert, or it would land in the table when the walk ends.
            tdn::MgpuRegistry::Remove(w->Registry, &w->Objects[5]);
        },
        &walk);
    // The three others were removed before their turn and the new ones were not in the table yet.
    // Asserted because Visited[0] is read below.
    ASSERT_EQ(walk.Visited.size(), 1u);
    // What remains is the visited object and object 4.
    EXPECT_EQ(tdn::MgpuRegistry::Count(registry), 2u);

    std::vector<int*> after;
    tdn::MgpuRegistry::ForEach(
        registry, [](void* object, void* context) { static_cast<std::vector<int*>*>(context)->push_back(static_cast<int*>(object)); },
        &after);
    std::sort(after.begin(), after.end());
    std::vector<int*> expected = {walk.Visited[0], &objects[4]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(after, expected);

    // Another thread's insert during a walk waits for the lock and lands in the table.
    std::atomic<bool> inserted{false};
    struct Gate {
        tdn::MgpuRegistry* Registry;
        int* Object;
        std::atomic<bool>* Inserted;
        // The table holds two entries, so the callback runs twice. This flag lets the first visit
        // alone start a thread; assigning over a thread that is still joinable would end the
        // process.
        bool SeenDuringWalk;
        std::thread Other;
    } gate{registry, &objects[5], &inserted, false, {}};
    tdn::MgpuRegistry::ForEach(
        registry,
        [](void*, void* context) {
            auto* g = static_cast<Gate*>(context);
            if (g->SeenDuringWalk) return;
            g->Other = std::thread([g] {
                tdn::MgpuRegistry::Insert(g->Registry, g->Object);
                g->Inserted->store(true);
            });
            // Gives the other thread time to reach the registry's lock before the check that its
            // insert has not finished.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            g->SeenDuringWalk = true;
            EXPECT_FALSE(g->Inserted->load());
        },
        &gate);
    // Joined after the walk and not inside it: the thread waits for the lock the walk holds, so a
    // join in the callback would deadlock.
    gate.Other.join();
    EXPECT_TRUE(inserted.load());
    EXPECT_EQ(tdn::MgpuRegistry::Count(registry), 3u);
    // The registry does not own what it lists; these objects live on the stack.
    tdn::MgpuRegistry::Destroy(registry);
}

}  // namespace
