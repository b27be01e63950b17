// The callback tracker's allocation records and map, and the hosts without the asynchronous
// callback worker.
#include "d3d9/tracked_allocation9.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using tdn::TrackedAllocationDesc9;

// Checks the record of one tracked allocation, the map that holds such records, and the choice of
// host programs that run without the callback worker. CreateTrackedAllocation9 turns a descriptor
// and a node count into an entry; AllocationMap9 takes it over on Insert, finds it by its first
// handle and translates that handle for a node. The map has to be created before use, and Erase or
// Destroy ends its entries.
TEST(TrackedAllocation9, EntriesTakeTheirHandlesByTheNodesTheyServe) {
    struct Case {
        const char* name;
        TrackedAllocationDesc9 desc;
        UINT nodes;
        std::vector<UINT> handles;
        bool mappings;
    };
    const Case cases[] = {
        {"per node", {3, {10, 11, 12, 13}, 0, 0, 0}, 3, {10, 11, 12, 0}, false},
        {"one for all", {3, {10, 11, 12, 13}, 1, 0, 0}, 3, {10, 0, 0, 0}, false},
        {"locked on every node", {2, {10, 11, 0, 0}, 0, 0, 1}, 2, {10, 11, 0, 0}, true},
        {"a count beyond the nodes", {9, {10, 11, 12, 13}, 0, 1, 0}, 4, {10, 11, 12, 13}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int owner = 0;
        // The entry keeps one handle per node, cut to the node count and to 4: three nodes drop
        // handle 13, and a count of 9 is held to 4. One allocation for all nodes keeps just handle
        // 10.
        tdn::TrackedAllocation9* entry = tdn::CreateTrackedAllocation9(&owner, c.nodes, &c.desc);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->Owner, &owner);
        EXPECT_LE(entry->HandleCount, 4u);
        for (UINT i = 0; i < 4; ++i) EXPECT_EQ(entry->NodeHandles[i], c.handles[i]) << i;
        EXPECT_EQ(entry->NodeMappings != nullptr, c.mappings);
        if (c.mappings) {
            for (UINT i = 0; i < c.nodes; ++i) entry->NodeMappings[i] = &owner;  // the block holds every node
        }
        tdn::DestroyTrackedAllocation9(entry);
    }
}

TEST(AllocationMap9, TranslatesTrackedHandlesAndKnowsNothingElse) {
    tdn::AllocationMap9 map;
    ASSERT_TRUE(map.Create());
    const TrackedAllocationDesc9 perNode = {2, {0x40, 0x41, 0, 0}, 0, 0, 0};
    const TrackedAllocationDesc9 shared = {2, {0x80, 0x81, 0, 0}, 1, 0, 0};
    ASSERT_TRUE(map.Insert(tdn::CreateTrackedAllocation9(nullptr, 2, &perNode)));
    ASSERT_TRUE(map.Insert(tdn::CreateTrackedAllocation9(nullptr, 2, &shared)));
    EXPECT_EQ(map.NodeHandle(0x40, 1), 0x41u);
    // A shared allocation answers with its first handle on node 1 too; the 0x81 in its descriptor
    // is ignored.
    EXPECT_EQ(map.NodeHandle(0x80, 1), 0x80u);
    // 0 means no handle, both for a node beyond the entry's and for an untracked allocation.
    EXPECT_EQ(map.NodeHandle(0x40, 7), 0u);
    EXPECT_EQ(map.NodeHandle(0x99, 0), 0u);
    EXPECT_TRUE(map.Erase(0x40));
    EXPECT_FALSE(map.Erase(0x40));
    EXPECT_FALSE(map.Contains(0x40));
    EXPECT_TRUE(map.Contains(0x80));
    map.Destroy();  // the remaining entry goes with the table
    EXPECT_FALSE(map.Contains(0x80));
    EXPECT_FALSE(map.Insert(nullptr));
}

TEST(AllocationMap9, ChangesAndLookupsOnSeveralThreadsStayWhole) {
    tdn::AllocationMap9 map;
    ASSERT_TRUE(map.Create());
    std::vector<std::thread> threads;
    for (UINT t = 0; t < 4; ++t) {
        threads.emplace_back([&map, t] {
            for (UINT i = 0; i < 200; ++i) {
                const UINT handle = 0x1000 * (t + 1) + i * 64;
                const TrackedAllocationDesc9 desc = {2, {handle, handle + 1, 0, 0}, 0, 0, 0};
                ASSERT_TRUE(map.Insert(tdn::CreateTrackedAllocation9(nullptr, 2, &desc)));
                EXPECT_EQ(map.NodeHandle(handle, 1), handle + 1);
                if (i % 2) {
                    EXPECT_TRUE(map.Erase(handle));
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Index 0 is even and stays, index 1 is odd and was erased; both handles lie below 0x2000,
    // where the second thread starts.
    EXPECT_TRUE(map.Contains(0x1000));
    EXPECT_FALSE(map.Contains(0x1000 + 64));
}

TEST(CallbackWorkerHosts, VideoPlayersAndSoftDmaHostsRunWithoutTheWorker) {
    struct Case {
        const char16_t* path;
        bool excluded;
    };
    const Case cases[] = {
        {u"C:\\Program Files\\CyberLink\\POWERDVD\\PowerDVD.exe", true},
        {u"C:\\Tools\\SoftDMA\\run.exe", true},
        {u"C:\\Program Files\\HP\\HPTouchSmart\\app.exe", true},
        {u"C:\\Games\\Crysis.exe", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        // WCHAR need not be char16_t, so the units are copied one by one; the length leaves out
        // the terminator, which c_str adds again.
        std::basic_string<WCHAR> path(c.path, c.path + std::char_traits<char16_t>::length(c.path));
        // The directories count as well as the file name: run.exe under SoftDMA is excluded.
        EXPECT_EQ(tdn::ExcludesCallbackWorker(path.c_str()), c.excluded);
    }
    EXPECT_FALSE(tdn::ExcludesCallbackWorker(nullptr));
}

}  // namespace
