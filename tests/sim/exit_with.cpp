// A PROGRAM for the launcher's test, built for the target:
//   exit_with STATUS [MARKER [NODE...]]
// creates MARKER (to show that it was started), opens and closes each NODE, and
// exits with STATUS.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc > 2) {
    if (std::FILE* f = std::fopen(argv[2], "w")) std::fclose(f);
  }
  for (int i = 3; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDWR);
    if (fd < 0) return 100;
    ::close(fd);
  }
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
