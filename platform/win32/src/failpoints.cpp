// The machine's failure switch: rules by point, and the calls counted per point.
#include "win32/failpoints.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace tdnwin32 {
namespace {

// FailPoint accepts a point only when the text before its first colon is one of these. A new
// family has to be added here before rules can be set for it.
const char* const kFamilies[] = {"gpu", "kmt", "rt", "win32"};

struct Switch {
    std::mutex lock;
    // Kept in the order added. A spent rule stays with count 0, so its fired total can be read
    // until the rules are cleared.
    std::vector<FailPointRule> rules;
    std::map<std::string, unsigned> reached;
};

// Made once and never destroyed: points are asked about from at-exit routines and from
// threads that outlive main.
Switch& TheSwitch() {
    static Switch* s = new Switch;
    return *s;
}

std::string FamilyOf(const std::string& point) {
    size_t colon = point.find(':');
    return colon == std::string::npos ? std::string() : point.substr(0, colon);
}

}  // namespace

bool IsFailPointFamily(const std::string& family) {
    return std::find(std::begin(kFamilies), std::end(kFamilies), family) != std::end(kFamilies);
}

// False means the point was refused and no rule was stored: no colon, an unlisted family, or
// nothing after the colon, as in "win32:". Setting the same point twice adds a second rule and
// leaves the first in force.
bool FailPoint(const std::string& point, unsigned skip, unsigned count, int scope, long long code) {
    size_t colon = point.find(':');
    if (colon == std::string::npos || colon + 1 == point.size() || !IsFailPointFamily(point.substr(0, colon))) {
        return false;
    }
    Switch& s = TheSwitch();
    std::lock_guard<std::mutex> g(s.lock);
    s.rules.push_back(FailPointRule{point, skip, count, scope, code, 0});
    return true;
}

bool PointFails(const char* family, const std::string& name, int scope, long long* code) {
    std::string point = std::string(family) + ":" + name;
    Switch& s = TheSwitch();
    std::lock_guard<std::mutex> g(s.lock);
    // Counted before the rules are looked at, so a point shows up as reached even when no rule
    // names it.
    ++s.reached[point];
    bool fails = false;
    // The loop does not stop at the first rule that fires: each matching rule uses up one skip or
    // one count per call. With skip 2 and count 1, calls one and two pass, the third fails, and
    // from then on the rule is ignored.
    for (FailPointRule& r : s.rules) {
        if (r.count == 0 || r.point != point) continue;
        if (r.scope != kAnyScope && r.scope != scope) continue;
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        --r.count;
        ++r.fired;
        // Only the first rule to fire may set the code. If its code is 0, the caller's value stays
        // as it was, even when a later rule carries one.
        if (!fails && code && r.code) *code = r.code;
        fails = true;
    }
    return fails;
}

std::vector<FailPointRule> FailPointRules() {
    Switch& s = TheSwitch();
    std::lock_guard<std::mutex> g(s.lock);
    return s.rules;
}

// An empty family drops every rule. The reached counts are kept either way.
void ClearFailPoints(const std::string& family) {
    Switch& s = TheSwitch();
    std::lock_guard<std::mutex> g(s.lock);
    if (family.empty()) {
        s.rules.clear();
        return;
    }
    s.rules.erase(std::remove_if(s.rules.begin(), s.rules.end(),
                                 [&](const FailPointRule& r) { return FamilyOf(r.point) == family; }),
                  s.rules.end());
}

std::vector<std::pair<std::string, unsigned>> ReachedPoints() {
    Switch& s = TheSwitch();
    std::lock_guard<std::mutex> g(s.lock);
    return std::vector<std::pair<std::string, unsigned>>(s.reached.begin(), s.reached.end());
}

void ClearReachedPoints() {
    Switch& s = TheSwitch();
    std::lock_guard<std::mutex> g(s.lock);
    s.reached.clear();
}

}  // namespace tdnwin32
