// The machine's failure switch: how its rules choose the calls that fail, what it counts, and
// the stand-in's services failing through it under their point names.
#include "win32/failpoints.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Sets rules with FailPoint, puts calls to PointFails or to the Win32 services themselves, and
// compares which calls failed with a written pattern. The rules and the counts of reached points
// live outside the fixture, so SetUp clears both before every test. Tests that reuse a point for
// several cases clear the counts again before each case, because the totals are compared exactly.
class FailureSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        tdnwin32::ResetMachine();
        tdnwin32::ClearFailPoints();
        tdnwin32::ClearReachedPoints();
    }
    void TearDown() override {
        // A rule left behind could fail calls in the next test of this process. The reached counts
        // may stay, since SetUp clears them.
        tdnwin32::ClearFailPoints();
        tdnwin32::ResetMachine();
    }

    // Gives 0 for a point that is not in the list, so a point never called needs no special case.
    static unsigned Reached(const std::string& point) {
        for (const auto& [name, calls] : tdnwin32::ReachedPoints()) {
            if (name == point) return calls;
        }
        return 0;
    }
};

TEST_F(FailureSwitch, EachRuleCountsTheCallsItMatches) {
    // The first `skip` matching calls run, the next `count` fail, and later ones run again.
    struct Rule {
        unsigned skip, count;
        int scope;
        long long code;
    };
    struct Case {
        const char* what;
        std::vector<Rule> rules;
        std::vector<int> scopes;       // the scope of each call
        std::vector<long long> codes;  // per call: 0 when it runs, else the code it answers
    };
    // In the two-rule case the second rule skips calls 0 and 1 and fires on call 2, so it also
    // counts call 0, which the first rule failed. In the scope case the first call of scope 1 is
    // skipped, the two of scope 0 are not counted, and the fourth call fails.
    const Case cases[] = {
        {"first call", {{0, 1, tdnwin32::kAnyScope, 0}}, {0, 0, 0, 0}, {-1, 0, 0, 0}},
        {"skip then count", {{1, 2, tdnwin32::kAnyScope, 0}}, {0, 0, 0, 0}, {0, -1, -1, 0}},
        {"two rules, each on its own calls", {{0, 1, tdnwin32::kAnyScope, 5}, {2, 1, tdnwin32::kAnyScope, 7}},
         {0, 0, 0, 0}, {5, 0, 7, 0}},
        {"a scope counts only its calls", {{1, 1, 1, 0}}, {1, 0, 0, 1, 1}, {0, 0, 0, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tdnwin32::ClearFailPoints();
        tdnwin32::ClearReachedPoints();
        for (const Rule& r : c.rules) ASSERT_TRUE(tdnwin32::FailPoint("gpu:Flush", r.skip, r.count, r.scope, r.code));
        std::vector<long long> codes;
        for (int scope : c.scopes) {
            // The value goes in and out: a rule with code 0 leaves the -1 in place, while a rule
            // with code 5 overwrites it.
            long long code = -1;  // what a point keeps as its own answer
            codes.push_back(tdnwin32::PointFails("gpu", "Flush", scope, &code) ? code : 0);
        }
        EXPECT_EQ(codes, c.codes);
        // Reached calls are counted whatever their scope or result: the scope case expects 5,
        // though its rule matches only three of them.
        EXPECT_EQ(Reached("gpu:Flush"), c.scopes.size());
        // Summed over the rules, the firings equal the failed calls; the two-rule case gives 1 + 1
        // = 2.
        unsigned fired = 0;
        for (const tdnwin32::FailPointRule& r : tdnwin32::FailPointRules()) fired += r.fired;
        EXPECT_EQ(fired, unsigned(std::count_if(codes.begin(), codes.end(), [](long long v) { return v != 0; })));
    }
}

TEST_F(FailureSwitch, RefusesPointsOutsideItsFamiliesAndClearsOneFamily) {
    // Refused are an unknown family, an empty point name, a missing colon, an empty family and an
    // empty string.
    for (const char* bad : {"gpx:Draw", "gpu:", "Draw", ":Draw", ""}) EXPECT_FALSE(tdnwin32::FailPoint(bad)) << bad;
    EXPECT_TRUE(tdnwin32::FailPoint("kmt:D3DKMTEscape"));
    EXPECT_TRUE(tdnwin32::FailPoint("gpu:Draw"));
    // Clearing by family takes away only the gpu rule, so the kmt rule must still fire below.
    tdnwin32::ClearFailPoints("gpu");
    std::vector<tdnwin32::FailPointRule> left = tdnwin32::FailPointRules();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].point, "kmt:D3DKMTEscape");
    EXPECT_FALSE(tdnwin32::PointFails("gpu", "Draw"));
    EXPECT_TRUE(tdnwin32::PointFails("kmt", "D3DKMTEscape"));
}

unsigned EndAtOnce(void*) { return 0; }

TEST_F(FailureSwitch, TheStandInsServicesFailByTheirPointNames) {
    // Each action makes the call once and tells whether it failed (undoing what succeeded).
    HANDLE heap = GetProcessHeap();
    // The block, the slot and the module are obtained before any rule is set, because the
    // HeapReAlloc, TlsSetValue and GetProcAddress cases need a live one to work on.
    void* block = HeapAlloc(heap, 0, 8);
    DWORD slot = TlsAlloc();
    ASSERT_NE(block, nullptr);
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    HMODULE user32 = LoadLibraryA("user32.dll");
    ASSERT_NE(user32, nullptr);
    struct Case {
        const char* point;
        std::function<bool()> failed;
    };
    // An undo that fails also counts as a failure, so it would show up as an unexpected true in
    // the pattern.
    const Case cases[] = {
        {"win32:HeapAlloc",
         [&] {
             void* p = HeapAlloc(heap, 0, 16);
             return !p || !HeapFree(heap, 0, p);
         }},
        {"win32:HeapReAlloc",
         [&] {
             void* p = HeapReAlloc(heap, 0, block, 8);
             // A successful reallocation may move the block. On failure the old block stays valid,
             // so the pointer is kept for the next call and the final HeapFree.
             if (p) block = p;
             return !p;
         }},
        {"win32:HeapCreate",
         [] {
             HANDLE h = HeapCreate(0, 0, 0);
             return !h || !HeapDestroy(h);
         }},
        {"win32:TlsAlloc",
         [] {
             DWORD s = TlsAlloc();
             return s == TLS_OUT_OF_INDEXES || !TlsFree(s);
         }},
        {"win32:TlsSetValue", [&] { return !TlsSetValue(slot, &slot); }},
        {"win32:_beginthreadex",
         [] {
             unsigned id = 0;
             HANDLE t = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, EndAtOnce, nullptr, 0, &id));
             // _beginthreadex reports failure with 0, so a null test is enough here.
             if (!t) return true;
             WaitForSingleObject(t, INFINITE);
             return !CloseHandle(t);
         }},
        {"win32:CreateEvent",
         [] {
             HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
             return !e || !CloseHandle(e);
         }},
        {"win32:CreateSemaphore",
         [] {
             HANDLE s = CreateSemaphoreW(nullptr, 0, 1, nullptr);
             return !s || !CloseHandle(s);
         }},
        {"win32:LoadLibrary/user32.dll",
         [] {
             // Upper case without the extension must still reach the point named user32.dll.
             HMODULE m = LoadLibraryA("USER32");
             return !m || !FreeLibrary(m);
         }},
        {"win32:GetProcAddress/MonitorFromPoint", [&] { return GetProcAddress(user32, "MonitorFromPoint") == nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        tdnwin32::ClearReachedPoints();
        // Skipping one call and failing one gives run, fail, run over three calls. The rule is
        // then used up, so it needs no clearing before the next case.
        ASSERT_TRUE(tdnwin32::FailPoint(c.point, 1, 1));
        std::vector<bool> failed;
        for (int i = 0; i < 3; ++i) failed.push_back(c.failed());
        EXPECT_EQ(failed, (std::vector<bool>{false, true, false}));
        EXPECT_EQ(Reached(c.point), 3u);
    }
    FreeLibrary(user32);
    TlsFree(slot);
    HeapFree(heap, 0, block);
}

TEST_F(FailureSwitch, TheEarlierFailureCallsAreItsRules) {
    tdnwin32::FailHeapAlloc(0, 2);
    tdnwin32::FailModuleLoad("GDI32", 1, 1);
    tdnwin32::FailExportLookup("OpenAdapter10_2");
    tdnwin32::FailTlsAlloc();
    tdnwin32::FailThreadStart(3);
    tdnwin32::FailHeapCreate();
    std::map<std::string, std::pair<unsigned, unsigned>> rules;
    // Keyed by point, the comparison does not depend on the order in which the rules are listed;
    // two rules on one point would collapse into one entry.
    for (const tdnwin32::FailPointRule& r : tdnwin32::FailPointRules()) rules[r.point] = {r.skip, r.count};
    // Left-out arguments mean skip 0 and count 1, so FailThreadStart(3) becomes {3, 1}. The module
    // name GDI32 is stored in lower case with its extension.
    const std::map<std::string, std::pair<unsigned, unsigned>> expected = {
        {"win32:HeapAlloc", {0, 2}},       {"win32:LoadLibrary/gdi32.dll", {1, 1}},
        {"win32:GetProcAddress/OpenAdapter10_2", {0, 1}}, {"win32:TlsAlloc", {0, 1}},
        {"win32:_beginthreadex", {3, 1}},  {"win32:HeapCreate", {0, 1}},
    };
    EXPECT_EQ(rules, expected);
    tdnwin32::ClearFailures();
    EXPECT_TRUE(tdnwin32::FailPointRules().empty());
}

}  // namespace
