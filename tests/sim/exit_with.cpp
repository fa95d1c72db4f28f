// A PROGRAM for the launcher's test, built for the target: exit_with STATUS [MARKER]
// creates MARKER (to show that it was started) and exits with STATUS.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc > 2) {
    if (std::FILE* f = std::fopen(argv[2], "w")) std::fclose(f);
  }
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
