#pragma once

#include <string>
#include <vector>

#include "profiler/budget.hpp"
#include "profiler/series.hpp"

// Where the time of a failed regression check went, so that a red job leads
// to the layer that grew and to the service's diff of the two median traces.
namespace morvalen::profiler {

// Each failed max-regression check of `checks` gets the layer whose median
// grew most against `baseline` ("sql +110% (10 ms to 21 ms)"; the first by
// name among equals; none when no layer grew) and the link comparing the
// candidate's median trace with the baseline's: "<projectPage>/trace/<new
// id>/compare/<baseline id>", or, without a project page, the candidate
// trace's own address when it ends in "/trace/<id>".
void ExplainFailures(std::vector<BudgetCheck>& checks, const std::vector<TransactionSeries>& series,
                     const std::vector<TransactionSeries>& baseline, const std::string& projectPage);

}  // namespace morvalen::profiler
