#pragma once

#include <functional>
#include <string>
#include <vector>

#include "profiler/budget.hpp"

// GitHub workflow commands that annotate a pull request with the budget.
namespace morvalen::profiler {

// One workflow command per failed or skipped check, or one for a budget
// that was not checked; each a single line without its line feed. At most
// 10 errors (the failed checks, first) and 10 warnings, the last of them
// counting those left out.
std::vector<std::string> BudgetAnnotations(const BudgetVerdict& verdict);

// The lines that turn GitHub's workflow commands off while text from the
// service is printed (`stop`, before the report) and on again (`resume`,
// before our own annotations). The token is drawn from `randomBelow` so that
// the service cannot end the fence early.
struct WorkflowFence {
    std::string stop;
    std::string resume;
};
WorkflowFence NewWorkflowFence(const std::function<int(int)>& randomBelow);

}  // namespace morvalen::profiler
