#pragma once

#include <string>
#include <vector>

#include "profiler/budget.hpp"

// GitHub workflow commands that annotate a pull request with the budget.
namespace morvalen::profiler {

// One workflow command per failed or skipped check, or one for a budget
// that was not checked; each a single line without its line feed.
std::vector<std::string> BudgetAnnotations(const BudgetVerdict& verdict);

}  // namespace morvalen::profiler
