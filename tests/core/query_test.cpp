// Query objects over the test flavour's vendor queries on the simulated GPUs and their timelines.
#include "core_fixture.h"

#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "core/mgpu_sync_object.h"
#include "policy/base_policy.h"
#include "simgpu/queries.h"
#include "simgpu/timeline.h"

#include <thread>

namespace coretest {
namespace {

using tdn::MgpuQuery;

// The layout of a timestamp-disjoint answer: 8 bytes of frequency, a 4-byte flag and 4 bytes of
// padding. sizeof gives the request its 16 bytes.
struct Disjoint {
    UINT64 Frequency;
    UINT Disjoint;
    UINT Pad;
};

class QueryTest : public CoreFixture {
protected:
    void SetUp() override {
        tdn::RegisterBasePolicy();
        DeviceOptions o;
        o.qop = false;
        o.workers = 0;
        Build(o);
        device_->Policy = tdn::MgpuPolicy::Create(device_, tdn::kModeAfr);
        ASSERT_NE(device_->Policy, nullptr);
    }
    // The queries go while their device still exists, then the clock is released and the policy
    // destroyed. The policy pointer is cleared so that the base teardown does not meet a destroyed
    // policy.
    void TearDown() override {
        for (MgpuQuery* q : queries_) MgpuQuery::Destroy(q, device_);
        if (clock_) clock_->Release();
        if (device_) tdn::MgpuPolicy::Destroy(device_->Policy);
        if (device_) device_->Policy = nullptr;
        CoreFixture::TearDown();
    }
    // Decides which GPUs the following Begin, End and GetData calls work on. A query keeps its own
    // masks, so changing this between calls imitates a frame that moves to another GPU.
    void PolicyMask(UINT mask) { device_->Policy->GpuMask = mask; }
    // A query of `type` on both GPUs.
    MgpuQuery* Make(UINT type) {
        MgpuQuery* q = MgpuQuery::Allocate();
        EXPECT_NE(q, nullptr);
        tdn::MgpuQueryDesc desc = {type, 0, 0, 5, 0xFF000000u};
        // Create answers 1 for success, unlike GetData and FetchSync, where 0 is the good answer.
        EXPECT_EQ(MgpuQuery::Create(q, device_, &desc), 1u);
        queries_.push_back(q);
        return q;
    }
    void Timelines() {
        clock_ = std::make_shared<simgpu::ManualClock>();
        timelines_ = simgpu::InstallTimelines(2, clock_);
    }
    // Spins until no timeline has work pending. It moves no time itself, so the clock must first
    // be advanced past the cost of the queued work or this does not return.
    void RunTimelines() {
        for (auto& t : timelines_) {
            while (t->Pending()) std::this_thread::yield();
        }
    }
    std::vector<std::string> QueryCalls() {
        std::vector<std::string> out;
        for (const std::string& c : device_->Calls()) {
            // Keeps calls whose names begin with Query (5 letters) or DestroyQuery (12), in order.
            // Flushes are left out; a test that wants them reads device_->Calls().
            if (c.compare(0, 5, "Query") == 0 || c.compare(0, 12, "DestroyQuery") == 0) out.push_back(c);
        }
        return out;
    }

    std::vector<MgpuQuery*> queries_;
    std::shared_ptr<simgpu::ManualClock> clock_;
    std::vector<std::shared_ptr<simgpu::TimelineExecutor>> timelines_;
};

TEST_F(QueryTest, AnEventEndedOnTwoGpusIsTrueOnlyWhenBothTimelinesAreDone) {
    Timelines();
    // GPU 1's end takes 100 units of manual time, so the first read finds that GPU unfinished
    // until the test advances the clock.
    timelines_[1]->SetCost("QueryEnd", 100);
    PolicyMask(3);
    MgpuQuery* q = Make(D3D10DDI_QUERY_EVENT);
    MgpuQuery::End(q, device_, nullptr);
    EXPECT_EQ(q->EndedMask, 3u);
    EXPECT_EQ(q->ResultMode, tdn::kQueryResultEvent);

    // Neither 0 nor 1, so a read that answers 3, still drawing, can be seen to have left the
    // buffer alone.
    UINT answer = 7;
    tdn::MgpuQueryDataRequest request = {&answer, sizeof answer, tdn::kQueryDataDoNotFlush};
    EXPECT_EQ(MgpuQuery::GetData(q, device_, &request), 3u);  // GPU 1 still drawing
    EXPECT_EQ(answer, 7u);
    clock_->Advance(100);
    RunTimelines();
    EXPECT_EQ(MgpuQuery::GetData(q, device_, &request), 0u);
    EXPECT_EQ(answer, 1u);

    // Ended on no GPU: true at once, no GPU asked.
    PolicyMask(0);
    MgpuQuery* none = Make(D3D10DDI_QUERY_EVENT);
    MgpuQuery::End(none, device_, nullptr);
    device_->ClearCalls();
    answer = 0;
    EXPECT_EQ(MgpuQuery::GetData(none, device_, &request), 0u);
    EXPECT_EQ(answer, 1u);
    EXPECT_TRUE(QueryCalls().empty());
}

TEST_F(QueryTest, DisjointAnswersMergeFrequenciesOfTheGpusThatEndedThem) {
    struct Case {
        UINT64 gpu1Frequency;
        UINT disjoint;
    };
    // GPU 1 at 1000000 agrees with the merged answer and gives disjoint 0. At 2000000 the two
    // clocks differ, so the interval is reported as disjoint while the frequency stays 1000000.
    for (const Case& c : {Case{1000000, 0}, Case{2000000, 1}}) {
        SCOPED_TRACE(c.gpu1Frequency);
        simgpu::SetTimestampFrequency(1, c.gpu1Frequency);
        PolicyMask(3);
        MgpuQuery* q = Make(D3D10DDI_QUERY_TIMESTAMPDISJOINT);
        MgpuQuery::Begin(q, device_, nullptr);
        MgpuQuery::End(q, device_, nullptr);
        // The 9 is no valid flag, so the merge has to write the field even when its answer is 0.
        Disjoint d = {0, 9, 0};
        tdn::MgpuQueryDataRequest request = {&d, sizeof d, 0};
        EXPECT_EQ(MgpuQuery::GetData(q, device_, &request), 0u);
        EXPECT_EQ(d.Frequency, 1000000u);
        EXPECT_EQ(d.Disjoint, c.disjoint);
    }
}

TEST_F(QueryTest, ADisjointQueryBegunOnGpu0AndEndedOnGpu1IsCompletedOnItsWholeMaskFirst) {
    MgpuQuery* q = Make(D3D10DDI_QUERY_TIMESTAMPDISJOINT);
    PolicyMask(1);
    MgpuQuery::Begin(q, device_, nullptr);
    PolicyMask(2);
    MgpuQuery::End(q, device_, nullptr);
    EXPECT_EQ(q->EndedMask, 1u);  // ended where it was begun
    device_->ClearCalls();
    Disjoint d = {};
    tdn::MgpuQueryDataRequest request = {&d, sizeof d, 0};
    EXPECT_EQ(MgpuQuery::GetData(q, device_, &request), 0u);
    // GPU 1 never began the query, so GetData begins and ends it there before reading either GPU.
    // Both masks then grow from 1 to 3.
    EXPECT_EQ(QueryCalls(), (std::vector<std::string>{"QueryBeginOnGpu:1", "QueryEndOnGpu:1", "QueryGetDataOnGpu:0",
                                                       "QueryGetDataOnGpu:1"}));
    EXPECT_EQ(q->BegunMask, 3u);
    EXPECT_EQ(q->EndedMask, 3u);
}

TEST_F(QueryTest, AQueryRunningThroughAMoveFromGpu1ToGpu0MergesBothParts) {
    for (UINT64 gpu1Frequency : {UINT64(1000000), UINT64(3000000)}) {
        SCOPED_TRACE(gpu1Frequency);
        simgpu::SetTimestampFrequency(1, gpu1Frequency);
        MgpuQuery* q = Make(D3D10DDI_QUERY_TIMESTAMPDISJOINT);
        PolicyMask(2);
        MgpuQuery::Begin(q, device_, nullptr);
        device_->ClearCalls();
        q->SetGpuMask(device_, 1);
        // The order matters: GPU 1's part must be ended and read into the cache before its query
        // is destroyed, and GPU 0 takes over in between.
        EXPECT_EQ(QueryCalls(), (std::vector<std::string>{"QueryEndOnGpu:1", "QueryGetDataOnGpu:1", "QueryBeginOnGpu:0",
                                                           "DestroyQueryOnGpu:1"}));
        EXPECT_EQ(q->GpuHandles[1], 0u);
        EXPECT_EQ(q->BegunMask, 1u);
        EXPECT_EQ(q->CacheFresh, 1);

        PolicyMask(1);
        MgpuQuery::End(q, device_, nullptr);
        Disjoint d = {};
        tdn::MgpuQueryDataRequest request = {&d, sizeof d, 0};
        EXPECT_EQ(MgpuQuery::GetData(q, device_, &request), 0u);
        EXPECT_EQ(d.Frequency, 1000000u);
        EXPECT_EQ(d.Disjoint, gpu1Frequency == 1000000 ? 0u : 1u);
        // Reading merges GPU 1's cached part with GPU 0's live one and uses the cache up. At
        // 3000000 the parts disagree on frequency, hence disjoint 1.
        EXPECT_EQ(q->CacheFresh, 0);
    }
}

// Requests of every size against the cached answer of a moved query and a live event read:
// nothing is written outside either block (AddressSanitizer), the event answer only into 4
// bytes or more.
TEST_F(QueryTest, OddRequestSizesStayWithinBothBuffers) {
    device_->GpuMonitor = TRUE;
    for (UINT type : {UINT(D3D10DDI_QUERY_EVENT), UINT(D3D10DDI_QUERY_TIMESTAMPDISJOINT)}) {
        for (UINT size : {0u, 1u, 3u, 4u, 7u, 15u, 16u, 17u, 32u}) {
            SCOPED_TRACE(std::to_string(type) + ":" + std::to_string(size));
            PolicyMask(2);
            MgpuQuery* q = Make(type);
            MgpuQuery::Begin(q, device_, nullptr);
            MgpuQuery::End(q, device_, nullptr);
            // Size 0 still gets one byte of storage, so that data[0] can be read at the end, while
            // the request itself carries a null pointer.
            std::vector<BYTE> data(size ? size : 1, 0xAA);
            tdn::MgpuQueryDataRequest request = {size ? data.data() : nullptr, size, 0};
            q->SetGpuMask(device_, 1);  // ended on GPU 1 only: its answer is cached
            ASSERT_NE(q->CachedResult, nullptr);
            EXPECT_EQ(MgpuQuery::GetData(q, device_, &request), 0u);  // from the cache
            UINT cached = device_->GetQueryDataSize(type);
            for (UINT i = 0; i < size; ++i) {
                // A byte keeps 0xAA exactly when it lies past the cached answer. A request shorter
                // than the answer gets its first bytes: size 3 has all three written.
                EXPECT_EQ(data[i] == 0xAA, i >= cached) << i;
            }
            // A live event read into the same buffer.
            if (type == D3D10DDI_QUERY_EVENT) {
                PolicyMask(1);
                MgpuQuery::End(q, device_, nullptr);
                std::fill(data.begin(), data.end(), BYTE(0xAA));
                EXPECT_EQ(MgpuQuery::GetData(q, device_, &request), 0u);
                // Unlike the cached path, a live event writes nothing into fewer than 4 bytes, yet
                // GetData still answers 0.
                EXPECT_EQ(data[0] == 1, size >= 4);
            }
        }
    }
}

TEST_F(QueryTest, AFetchFromAGpuThatNeverFinishesEndsAfterTheWaitLimit) {
    tdn::SetCrossGpuWaitLimitMs(50);
    Timelines();
    timelines_[1]->SetCost("QueryEnd", 1000000);
    MgpuQuery* q = Make(D3D10DDI_QUERY_EVENT);
    PolicyMask(2);
    MgpuQuery::End(q, device_, nullptr);
    device_->ClearCalls();
    EXPECT_EQ(MgpuQuery::FetchSync(q, device_, 1), 1u);
    std::vector<std::string> calls = QueryCalls();
    // At least two reads show that the fetch kept polling until the 50 ms limit.
    ASSERT_GE(calls.size(), 2u);
    // Taken from the full log, as QueryCalls drops flushes: the first read is followed by a flush
    // of GPU 1, without which its end might not be processed.
    EXPECT_EQ(device_->Calls()[1], "FlushOnGpu:1:1");
    // An answer other than still drawing ends the reads at once.
    clock_->Advance(1000000);
    RunTimelines();
    device_->ClearCalls();
    EXPECT_EQ(MgpuQuery::FetchSync(q, device_, 1), 0u);
    EXPECT_EQ(QueryCalls(), std::vector<std::string>{"QueryGetDataOnGpu:1"});
}

TEST_F(QueryTest, FrameQueriesAreEventQueriesOnTheCreationMaskAndGoWithTheirResultBlock) {
    ASSERT_EQ(device_->CreateFrameQueries(3), 0u);
    ASSERT_NE(device_->FrameQueryResult, nullptr);
    for (UINT i = 0; i < 3; ++i) {
        ASSERT_NE(device_->FrameQueries[i], nullptr);
        EXPECT_EQ(device_->FrameQueries[i]->IsFrameQuery, 1u);
        EXPECT_EQ(device_->FrameQueries[i]->GpuMask, 3u);  // purpose 0: the adapter's GPUs
    }
    device_->ClearCalls();
    device_->DestroyFrameQueries();
    EXPECT_EQ(QueryCalls().size(), 6u);  // each query on both GPUs
    EXPECT_EQ(device_->FrameQueries, nullptr);
    EXPECT_EQ(device_->FrameQueryResult, nullptr);

    // A failing creation destroys what was made and answers 1.
    device_->FailCreateOnGpu = 1;
    EXPECT_EQ(device_->CreateFrameQueries(2), 1u);
    // Destroying after a failed creation must be harmless, since nothing is left to destroy.
    device_->DestroyFrameQueries();
}

}  // namespace
}  // namespace coretest
