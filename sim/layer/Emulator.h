// The user-mode emulator (qemu-arm) that runs a PROGRAM of another architecture:
// the launchers start PROGRAM under the command this variable names, and a library
// in such a PROGRAM sees it set too.
#pragma once

namespace boardsim {

inline constexpr const char* kEmulatorVariable = "BOARDSIM_EMULATOR";

}  // namespace boardsim
