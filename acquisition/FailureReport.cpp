#include "acquisition/FailureReport.h"

#include <atomic>

namespace acquisition {
namespace {

std::atomic<bool> failureSeen{false};

}  // namespace

void markFailure() { failureSeen.store(true); }

bool failureReported() { return failureSeen.load(); }

void resetFailureReport() { failureSeen.store(false); }

}  // namespace acquisition
