/*
 * Keeps set answers to format support and multisample quality queries, per GPU, in two maps under
 * one lock. The setters store or replace an answer, and the detail lookups give it back, or no
 * value where none was set, so a stored 0 differs from no answer. A reset empties both maps.
 */
#include "simgpu/caps.h"

#include <map>
#include <mutex>
#include <tuple>

namespace simgpu {

namespace {

struct CapsAnswers {
    std::mutex lock;
    std::map<std::pair<unsigned, UINT>, UINT> support;
    std::map<std::tuple<unsigned, UINT, UINT>, UINT> levels;
};

CapsAnswers& Answers() {
    static CapsAnswers a;
    return a;
}

}  // namespace

// The GPU number is used as given, without wrapping, so an answer is found only under the same
// number.
void SetFormatSupport(unsigned gpu, DXGI_FORMAT format, UINT support) {
    CapsAnswers& a = Answers();
    std::lock_guard<std::mutex> g(a.lock);
    a.support[{gpu, UINT(format)}] = support;
}

void SetMultisampleQualityLevels(unsigned gpu, DXGI_FORMAT format, UINT sampleCount, UINT levels) {
    CapsAnswers& a = Answers();
    std::lock_guard<std::mutex> g(a.lock);
    a.levels[{gpu, UINT(format), sampleCount}] = levels;
}

namespace detail {

std::optional<UINT> FormatSupportAnswer(unsigned gpu, DXGI_FORMAT format) {
    CapsAnswers& a = Answers();
    std::lock_guard<std::mutex> g(a.lock);
    auto it = a.support.find({gpu, UINT(format)});
    return it == a.support.end() ? std::nullopt : std::optional<UINT>(it->second);
}

std::optional<UINT> QualityLevelsAnswer(unsigned gpu, DXGI_FORMAT format, UINT sampleCount) {
    CapsAnswers& a = Answers();
    std::lock_guard<std::mutex> g(a.lock);
    auto it = a.levels.find({gpu, UINT(format), sampleCount});
    return it == a.levels.end() ? std::nullopt : std::optional<UINT>(it->second);
}

void ResetCapsAnswers() {
    CapsAnswers& a = Answers();
    std::lock_guard<std::mutex> g(a.lock);
    a.support.clear();
    a.levels.clear();
}

}  // namespace detail

}  // namespace simgpu
