// The board's memory as boardsim hands it to every process it starts: the name of
// the environment variable that names the memory file, and its size. The launcher
// creates the file (launch/BoardFile.h); the library maps it (SharedBoard.h).
#pragma once

#include <cstddef>

namespace boardsim {

inline constexpr const char* kBoardVariable = "BOARDSIM_BOARD";
// Room the launcher gives the board; a library checks that its state fits.
inline constexpr std::size_t kBoardBytes = 4 << 20;

}  // namespace boardsim
