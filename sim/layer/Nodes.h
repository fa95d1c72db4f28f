// The two device nodes of the board: the ADC on chip select 0 and
// the DAC on chip select 1 of SPI bus 0.
#pragma once

#include <cstring>

namespace boardsim {

enum class Node { Adc = 0, Dac = 1 };
inline constexpr int kNodeCount = 2;

inline constexpr const char* kAdcPath = "/dev/spidev0.0";
inline constexpr const char* kDacPath = "/dev/spidev0.1";

// "spidev0.0", "spidev0.1": the node's name in the log and the report.
inline const char* nodeName(Node node) { return node == Node::Adc ? "spidev0.0" : "spidev0.1"; }

// The node that `path` names, if any; false for every other path (also null).
inline bool nodeOfPath(const char* path, Node& node) {
  if (path == nullptr) return false;
  if (std::strcmp(path, kAdcPath) == 0) {
    node = Node::Adc;
    return true;
  }
  if (std::strcmp(path, kDacPath) == 0) {
    node = Node::Dac;
    return true;
  }
  return false;
}

}  // namespace boardsim
