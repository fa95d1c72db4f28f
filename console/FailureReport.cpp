#include "console/FailureReport.h"

#include <atomic>

namespace console {
namespace {

std::atomic<bool> failureSeen{false};

}  // namespace

void markFailure() { failureSeen.store(true); }

bool failureReported() { return failureSeen.load(); }

void resetFailureReport() { failureSeen.store(false); }

}  // namespace console
