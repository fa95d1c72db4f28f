// Fixture for tests that run the driver against the simulated board, linked in-process
// (boardsim_preload): a fresh directory, a fresh simulator state and its call log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "SimLog.h"
#include "sim/BoardSim.h"

class SimBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/simboard-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_ = (dir_ / "calls.log").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Resets the simulator: no real pauses, a fresh log, then `options`.
  void configure(const std::string& options) {
    const std::string all = "--no-wait --log " + log_ + " " + options;
    ASSERT_EQ(boardsim_configure(all.c_str()), 0) << all;
  }
  // A codes file that the ADC answers from in turn; its option for configure().
  std::string codes(std::initializer_list<int> values) {
    const auto path = dir_ / "codes.txt";
    std::ofstream out(path);
    for (int v : values) out << v << "\n";
    return "--circuit codes:" + path.string();
  }
  // Every call logged since the last configure().
  std::vector<simlog::Entry> calls() {
    return simlog::readLog(log_);
  }

  std::filesystem::path dir_;
  std::string log_;
};
