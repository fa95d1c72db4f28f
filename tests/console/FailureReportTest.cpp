#include "console/FailureReport.h"
#include "Fixture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

namespace {

using FailureReport = Fixture;

TEST_F(FailureReport, WritesOneLineAndMarksUntilReset) {
  captureStreams();
  console::resetFailureReport();
  EXPECT_FALSE(console::failureReported());
  console::reportFailure("Soubor ", "x.txt", ": pozice ", 12, ".");
  EXPECT_EQ(err_.str(), "Soubor x.txt: pozice 12.\n");
  EXPECT_TRUE(console::failureReported());
  console::resetFailureReport();
  EXPECT_FALSE(console::failureReported());
}

TEST_F(FailureReport, AMarkFromAnotherThreadIsSeen) {
  console::resetFailureReport();
  std::thread([] { console::markFailure(); }).join();
  EXPECT_TRUE(console::failureReported());
  console::resetFailureReport();
}

}  // namespace
