// Starting PROGRAM for the launcher.
//
// boardsim starts PROGRAM as its child and waits for it, so that the board's memory
// (BoardFile.h) lives as long as PROGRAM; it then ends as PROGRAM did (the same exit
// status, or the same signal). boardtrace replaces itself with PROGRAM.
//
// execvp() alone would hand a program the kernel cannot start (ENOEXEC) to /bin/sh
// as a script: an armhf program started by an armhf launcher under qemu-user, without
// an emulator named for it, then ends in the shell's "syntax error" and the loader's
// "wrong ELF class". startProgram() searches PATH as execvp does, runs a file that
// is not a program at all through /bin/sh as execvp does, and tells an ELF program
// of another machine apart, so that the launcher can say what to do instead.
#pragma once

#include <string>
#include <vector>

namespace boardsim {

struct StartFailure {
  int error = 0;         // errno of the failed exec
  std::string path;      // the file that was tried last (PROGRAM when none was found)
  bool foreignElf = false;  // `path` is an ELF program the kernel would not start
  bool arm32 = false;       // ... and it is a 32-bit ARM one
};

// Runs `command` in a child (see startProgram) and waits for it; returns its exit
// status, re-raises the signal that ended it. A child that cannot start prints
// "<tool>: " and startFailureText() and ends with `usageStatus` (a 32-bit ARM program) or
// `cannotRunStatus`. SIGINT and SIGQUIT (from the terminal, which sends them to
// PROGRAM as well) are ignored while waiting; SIGTERM and SIGHUP are passed on.
int runProgram(const char* tool, const std::vector<std::string>& command, int usageStatus, int cannotRunStatus);

// Replaces the process with `command` (command[0] looked up on PATH when it holds
// no '/'); returns only when that failed, with what happened. A statically linked
// program gets one line "<tool>: ... is linked statically ..." first, and runs.
StartFailure startProgram(const char* tool, const std::vector<std::string>& command);

// The one line (without "boardsim: " and line end) that explains `failure` for
// `program`, PROGRAM as given on the command line.
std::string startFailureText(const std::string& program, const StartFailure& failure);

}  // namespace boardsim
