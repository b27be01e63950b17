#include "base/containers.h"
#include "base/heap.h"
#include "../common/test_platform.h"

#include <gtest/gtest.h>

#include <vector>

namespace tdn {
namespace {

int g_payloads[16];
void* P(int i) { return &g_payloads[i]; }
int Id(void* p) { return int(static_cast<int*>(p) - g_payloads); }

// The payloads from Head along Next, checking that Prev and Tail agree with the forward walk.
std::vector<int> Walk(const PtrList& list) {
    std::vector<int> ids;
    const PtrListNode* prev = nullptr;
    for (const PtrListNode* n = list.Head; n; n = n->Next) {
        EXPECT_EQ(n->Prev, prev);
        ids.push_back(Id(n->Payload));
        prev = n;
    }
    EXPECT_EQ(list.Tail, prev);
    EXPECT_EQ(list.Count, ids.size());
    return ids;
}

SIZE_T LiveBlocks() { return tdntest::LiveHeapBlocks(PrivateHeap); }

class PtrListTest : public ::testing::Test {
protected:
    void TearDown() override {
        PtrList::Destroy(&list);
        tdntest::ClearInjectedFailures();
    }
    PtrList list;
};

constexpr int kFront = -1;
constexpr int kTail = -2;

struct InsertCase {
    const char* name;
    std::vector<int> after;  // per insert of payload i: kFront, kTail or the index of an earlier node
    std::vector<int> order;
};

TEST_F(PtrListTest, InsertPlacesNodes) {
    const InsertCase cases[] = {
        {"first insert is head and tail", {kFront}, {0}},
        {"after tail appends", {kFront, kTail, kTail}, {0, 1, 2}},
        {"no after puts in front", {kFront, kFront, kFront}, {2, 1, 0}},
        {"after a middle node", {kFront, kTail, 0}, {0, 2, 1}},
        {"after the head of two", {kTail, kTail, 0, 2}, {0, 2, 3, 1}},
    };
    for (const InsertCase& c : cases) {
        SCOPED_TRACE(c.name);
        PtrList::Init(&list);
        std::vector<PtrListNode*> nodes;
        for (size_t i = 0; i < c.after.size(); ++i) {
            PtrListNode* after = c.after[i] == kFront ? nullptr : c.after[i] == kTail ? list.Tail : nodes[c.after[i]];
            nodes.push_back(PtrList::Insert(&list, P(int(i)), after));
            ASSERT_NE(nodes.back(), nullptr);
        }
        EXPECT_EQ(Walk(list), c.order);
        PtrList::Destroy(&list);
    }
}

TEST_F(PtrListTest, RemoveUnlinksAndReusesTheNode) {
    PtrListNode* a = list.PushBack(P(0));
    PtrListNode* b = list.PushBack(P(1));
    PtrListNode* c = list.PushBack(P(2));
    SIZE_T live = LiveBlocks();

    EXPECT_EQ(PtrList::Remove(&list, b), P(1));
    EXPECT_EQ(Walk(list), (std::vector<int>{0, 2}));
    EXPECT_EQ(list.Spare, b);
    EXPECT_EQ(LiveBlocks(), live);  // kept as the spare node

    // The next insert takes the spare node and allocates nothing.
    EXPECT_EQ(PtrList::Insert(&list, P(3), nullptr), b);
    EXPECT_EQ(list.Spare, nullptr);
    EXPECT_EQ(LiveBlocks(), live);
    EXPECT_EQ(Walk(list), (std::vector<int>{3, 0, 2}));

    // With a spare node already kept, a removed node is freed.
    EXPECT_EQ(PtrList::Remove(&list, c), P(2));
    EXPECT_EQ(PtrList::Remove(&list, a), P(0));
    EXPECT_EQ(list.Spare, c);
    EXPECT_EQ(LiveBlocks(), live - 1);
    EXPECT_EQ(Walk(list), (std::vector<int>{3}));

    EXPECT_EQ(PtrList::Remove(&list, list.Head), P(3));
    EXPECT_EQ(Walk(list), (std::vector<int>{}));
    EXPECT_EQ(list.Head, nullptr);
    EXPECT_EQ(PtrList::Remove(&list, nullptr), nullptr);
}

TEST_F(PtrListTest, RefusedInsertsLeaveTheListAsItWas) {
    list.PushBack(P(0));
    EXPECT_EQ(PtrList::Insert(&list, nullptr, nullptr), nullptr);
    EXPECT_EQ(Walk(list), (std::vector<int>{0}));
#if !defined(_WIN32)  // allocation failures are injected on the stand-in machine only
    tdnwin32::FailHeapAlloc(0, 1);
    EXPECT_EQ(PtrList::Insert(&list, P(1), list.Tail), nullptr);
    EXPECT_EQ(Walk(list), (std::vector<int>{0}));
#endif
}

TEST_F(PtrListTest, DestroyFreesNodesAndSpare) {
    SIZE_T before = LiveBlocks();
    for (int i = 0; i < 4; ++i) list.PushBack(P(i));
    list.Remove(list.Head);
    list.Destroy();
    EXPECT_EQ(LiveBlocks(), before);
    EXPECT_EQ(list.Count, 0u);
    EXPECT_EQ(list.Head, nullptr);
    EXPECT_EQ(list.Tail, nullptr);
    EXPECT_EQ(list.Spare, nullptr);
}

TEST_F(PtrListTest, MovesRelinkWithoutAllocating) {
    PtrListNode* a = list.PushBack(P(0));
    list.PushBack(P(1));
    PtrListNode* c = list.PushBack(P(2));
    SIZE_T live = LiveBlocks();
    PtrList::MoveToFront(&list, c);
    EXPECT_EQ(Walk(list), (std::vector<int>{2, 0, 1}));
    PtrList::MoveToBack(&list, c);
    PtrList::MoveToBack(&list, a);
    EXPECT_EQ(Walk(list), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(LiveBlocks(), live);
}

TEST(PtrListArrayTest, KeepsItsCountAndFreesEveryList) {
    SIZE_T before = LiveBlocks();
    PtrList* lists = NewPtrListArray(3);
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(PtrListArrayCount(lists), 3u);
    lists[2].PushBack(P(0));
    lists[0].PushBack(P(1));
    DeletePtrListArray(lists);
    EXPECT_EQ(LiveBlocks(), before);
    EXPECT_EQ(NewPtrListArray(0), nullptr);
}

}  // namespace
}  // namespace tdn
