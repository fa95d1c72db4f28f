// The memory of the board that boardsim's PROGRAM and every process it starts share
// (the simulator's BoardMemory.h and SharedBoard.h).
#pragma once

#include <string>

namespace boardsim {

// Creates the board's memory, an anonymous shared memory file of kBoardBytes, and
// returns the value for kBoardVariable ("/proc/PID/fd/N"), or an empty string with
// errno set. The memory is freed once the launcher and every process that mapped it
// have ended.
std::string createBoardFile();

}  // namespace boardsim
