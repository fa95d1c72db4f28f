/* A plain C spidev client that makes the calls named on its command line, one
 * argument a step, and prints one line per step with what the call returned, so
 * that a test can compare the transcript with what the kernel gives.
 *
 *   spidev_calls 'open A /dev/spidev0.0 rw' 'msg A 018000' 'close A'
 *   ->  open A ok
 *       msg A 3 ffe000
 *       close A 0
 *
 * Descriptors live in slots named by one capital letter. A failed call prints -1
 * and the errno's name. Steps (HEX: bytes as hex digits, no separators):
 *   open S PATH r|w|rw[c][n]     open(); "c": O_CLOEXEC, "n": O_NONBLOCK
 *   openat S DIR NAME r|w|rw     openat() relative to DIR opened as a directory
 *                                ("." for AT_FDCWD)
 *   chdir DIR
 *   usleep US                    a pause (the simulator's clock advances by it)
 *   fopen S PATH MODE, fopen64 S PATH MODE, freopen S PATH MODE
 *                                the stream's descriptor goes into S (freopen
 *                                reopens a stream first opened on /dev/null)
 *   fwrite S HEX                 fwrite and fflush on the stream of S
 *   fclose S
 *   fd S N                       S is descriptor N (one inherited, for instance)
 *   dup S FROM, dup2 S FROM N, dup3 S FROM N [c], dupfd S FROM N [c]
 *                                dupfd: fcntl F_DUPFD (F_DUPFD_CLOEXEC with "c");
 *                                the lowest or given number is printed
 *   cloexec S                    whether FD_CLOEXEC is set on S (0 or 1)
 *   getfl S                      fcntl F_GETFL: the access mode (rdonly, wronly,
 *                                rdwr), and "nonblock" when O_NONBLOCK is set
 *   close S
 *   write S HEX, pwrite S HEX, read S N, pread S N, lseek S
 *   fstat S                      "chr MAJOR MINOR" or the kind of file
 *   fxstat S                     the same through __fxstat (__fxstat64 with large files),
 *                                as a program linked before the C library 2.33 calls it;
 *                                fstat() in a build with 64-bit time, which has no such form
 *   stat PATH, access PATH       stat() of a path, as fstat; access(F_OK) of a path
 *   lstat PATH, fstatat PATH     lstat(), fstatat(AT_FDCWD) of a path, as fstat
 *   getxattr PATH NAME, lgetxattr PATH NAME
 *                                the size of extended attribute NAME of a path
 *   listxattr PATH, llistxattr PATH
 *                                the length of the list of a path's attributes' names
 *   xstat PATH, lxstat PATH, fxstatat PATH
 *                                __xstat, __lxstat, __fxstatat (their 64 forms with large
 *                                files), as fxstat; stat, lstat, fstatat with 64-bit time
 * Built three ways, the stat steps call each family of entry points: plain (stat, the
 * 32-bit struct stat on 32-bit targets), with -D_FILE_OFFSET_BITS=64 only (stat64, as
 * Debian 12's armhf programs), and with 64-bit time too (__stat64_time64).
 *   mode S M, mode32 S M, getmode S, getmode32 S, speed S HZ, getspeed S,
 *   bits S B, getbits S          the SPI_IOC_WR_ / RD_ requests
 *   msg S REC...                 one SPI_IOC_MESSAGE(n) with a record per REC:
 *                                HEX, or rN for N bytes received with nothing sent
 *                                (no transmit buffer), each optionally followed by
 *                                /c for cs_change, /dUS for delay_usecs US and /i
 *                                for a transfer in place (rx_buf = tx_buf);
 *                                prints the result and each record's bytes received
 *   exec STEP...                 replaces the process with spidev_calls running the
 *                                remaining steps, the slots still holding their
 *                                descriptors
 *   handoff STEP...              fork, and the child execs as with exec; the parent
 *                                closes every slot's descriptor at once, waits and
 *                                exits with the child's status
 *   fork                         the remaining steps run in a child; the parent
 *                                waits and exits with its status
 *   threads N STEP...            the remaining steps run in N threads, one after
 *                                another (each joined before the next starts), then
 *                                the process exits 0
 *   _exit                        ends the process at once with _exit(0)
 *   threadexit                   a thread that ends with pthread_exit, joined
 *   atexit                       the remaining steps run from an atexit handler, after
 *                                the thread-local objects are gone (as a library's
 *                                destructor at exit would call)
 * Exits 0 after the last step, 2 on a step it cannot parse.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <dlfcn.h>

/* The __xstat forms by name: the C library keeps them only for programs linked before
   2.33, so they are looked up (a preloaded definition first). */
#if defined(__USE_TIME_BITS64) && __TIMESIZE != 64
#define XSTAT_NAMES 0
#define XSTAT_SUFFIX ""
#elif defined(__USE_FILE_OFFSET64) && __WORDSIZE == 32
#define XSTAT_NAMES 1
#define XSTAT_SUFFIX "64"
#else
#define XSTAT_NAMES 1
#define XSTAT_SUFFIX ""
#endif
/* _STAT_VER_LINUX: the layout version the __xstat forms take */
#if defined(__arm__)
#define STAT_VERSION 3
#elif defined(__x86_64__)
#define STAT_VERSION 1
#else
#define STAT_VERSION 0
#endif

typedef int (*XstatForm)(int, const char*, struct stat*);
typedef int (*FxstatatForm)(int, int, const char*, struct stat*, int);
typedef int (*FxstatForm)(int, int, struct stat*);

#if XSTAT_NAMES
/* Sets *form (a function pointer, `size` bytes) to the entry point `name`, with the
   large-file suffix; POSIX's way from dlsym's object pointer to a function pointer. */
static void xstatForm(const char* name, void* form, size_t size) {
  char full[32];
  snprintf(full, sizeof full, "%s%s", name, XSTAT_SUFFIX);
  void* f = dlsym(RTLD_DEFAULT, full);
  if (f == NULL) {
    fprintf(stderr, "spidev_calls: no %s\n", full);
    exit(2);
  }
  memcpy(form, &f, size);
}
#endif

static int statBy(const char* verb, const char* path, struct stat* st) {
  if (strcmp(verb, "stat") == 0) return stat(path, st);
  if (strcmp(verb, "lstat") == 0) return lstat(path, st);
  if (strcmp(verb, "fstatat") == 0) return fstatat(AT_FDCWD, path, st, 0);
#if XSTAT_NAMES
  if (strcmp(verb, "fxstatat") == 0) {
    FxstatatForm at;
    xstatForm("__fxstatat", &at, sizeof at);
    return at(STAT_VERSION, AT_FDCWD, path, st, 0);
  }
  XstatForm form;
  xstatForm(strcmp(verb, "xstat") == 0 ? "__xstat" : "__lxstat", &form, sizeof form);
  return form(STAT_VERSION, path, st);
#else
  if (strcmp(verb, "xstat") == 0) return stat(path, st);
  if (strcmp(verb, "lxstat") == 0) return lstat(path, st);
  return fstatat(AT_FDCWD, path, st, 0);
#endif
}

static int fxstat(int fd, struct stat* st) {
#if XSTAT_NAMES
  FxstatForm form;
  xstatForm("__fxstat", &form, sizeof form);
  return form(STAT_VERSION, fd, st);
#else
  return fstat(fd, st);
#endif
}

#define SLOTS 26
#define MAX_WORDS 16
#define MAX_RECORDS 8
#define MAX_BYTES 4096

static int slotFd[SLOTS];
static FILE* slotFile[SLOTS];
static const char* self;

static const char* errnoName(int e) {
  switch (e) {
    case EBADF: return "EBADF";
    case ESPIPE: return "ESPIPE";
    case EINVAL: return "EINVAL";
    case ENOTTY: return "ENOTTY";
    case ENOENT: return "ENOENT";
    case EFAULT: return "EFAULT";
    case EMSGSIZE: return "EMSGSIZE";
    case EACCES: return "EACCES";
    case ENOTDIR: return "ENOTDIR";
    case EEXIST: return "EEXIST";
    case EIO: return "EIO";
    case ENOSYS: return "ENOSYS";
    case ENODATA: return "ENODATA";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case ERANGE: return "ERANGE";
    default: {
      static char text[16];
      snprintf(text, sizeof text, "E%d", e);
      return text;
    }
  }
}

static void usage(const char* step) {
  fprintf(stderr, "spidev_calls: cannot parse step '%s'\n", step);
  exit(2);
}

static int slotOf(const char* word, const char* step) {
  if (word == NULL || word[0] < 'A' || word[0] > 'Z' || word[1] != '\0') usage(step);
  return word[0] - 'A';
}

static int flagsOf(const char* word, const char* step) {
  int flags = 0;
  if (strncmp(word, "rw", 2) == 0) {
    flags = O_RDWR;
    word += 2;
  } else if (word[0] == 'r') {
    flags = O_RDONLY;
    ++word;
  } else if (word[0] == 'w') {
    flags = O_WRONLY;
    ++word;
  } else {
    usage(step);
  }
  for (; *word != '\0'; ++word) {
    if (*word == 'c') flags |= O_CLOEXEC;
    else if (*word == 'n') flags |= O_NONBLOCK;
    else usage(step);
  }
  return flags;
}

static size_t hexBytes(const char* text, uint8_t* out, const char* step) {
  size_t n = strlen(text);
  if (n % 2 != 0 || n / 2 > MAX_BYTES) usage(step);
  for (size_t i = 0; i < n / 2; ++i) {
    unsigned value = 0;
    if (sscanf(text + 2 * i, "%2x", &value) != 1) usage(step);
    out[i] = (uint8_t)value;
  }
  return n / 2;
}

static void printHex(const uint8_t* bytes, size_t n) {
  putchar(' ');
  for (size_t i = 0; i < n; ++i) printf("%02x", bytes[i]);
}

/* Prints "VERB S RESULT" and the errno's name when RESULT is negative. */
static void result(const char* verb, const char* slot, long value) {
  printf("%s %s %ld", verb, slot, value);
  if (value < 0) printf(" %s", errnoName(errno));
}

static int split(char* step, char** words) {
  int n = 0;
  for (char* w = strtok(step, " "); w != NULL && n < MAX_WORDS; w = strtok(NULL, " ")) words[n++] = w;
  return n;
}

static unsigned long number(const char* word, const char* step) {
  char* end = NULL;
  if (word == NULL) usage(step);
  const unsigned long v = strtoul(word, &end, 0);
  if (*end != '\0') usage(step);
  return v;
}

static void message(int fd, char** words, int count, const char* verb, const char* slot, const char* step) {
  static uint8_t tx[MAX_RECORDS][MAX_BYTES];
  static uint8_t rx[MAX_RECORDS][MAX_BYTES];
  struct spi_ioc_transfer tr[MAX_RECORDS];
  int inPlace[MAX_RECORDS] = {0};
  if (count < 1 || count > MAX_RECORDS) usage(step);
  memset(tr, 0, sizeof tr);
  for (int i = 0; i < count; ++i) {
    char* w = words[i];
    for (char* flag = strrchr(w, '/'); flag != NULL; flag = strrchr(w, '/')) {
      if (strcmp(flag, "/c") == 0) {
        tr[i].cs_change = 1;
      } else if (strcmp(flag, "/i") == 0) {
        inPlace[i] = 1;
      } else if (flag[1] == 'd') {
        const unsigned long delay = number(flag + 2, step);
        if (delay > 65535) usage(step);
        tr[i].delay_usecs = (uint16_t)delay;
      } else {
        usage(step);
      }
      *flag = '\0';
    }
    size_t len = 0;
    if (w[0] == 'r') {
      len = number(w + 1, step);
      if (len > MAX_BYTES) usage(step);
    } else {
      len = hexBytes(w, tx[i], step);
      tr[i].tx_buf = (uint64_t)(uintptr_t)tx[i];
    }
    if (inPlace[i] && w[0] == 'r') usage(step);
    memset(rx[i], 0, len);
    tr[i].rx_buf = inPlace[i] ? tr[i].tx_buf : (uint64_t)(uintptr_t)rx[i];
    tr[i].len = (uint32_t)len;
  }
  const int r = ioctl(fd, SPI_IOC_MESSAGE(count), tr);
  result(verb, slot, r);
  if (r >= 0) {
    for (int i = 0; i < count; ++i) printHex(inPlace[i] ? tx[i] : rx[i], tr[i].len);
  }
}

/* Prints "VERB WHAT KIND" for the answer `r` of a stat call into `st`. */
static void fileKind(const char* verb, const char* what, int r, const struct stat* st) {
  if (r != 0) {
    result(verb, what, -1);
    return;
  }
  printf("%s %s ", verb, what);
  if (S_ISCHR(st->st_mode)) {
    printf("chr %u %u", major(st->st_rdev), minor(st->st_rdev));
  } else if (S_ISREG(st->st_mode)) {
    printf("reg");
  } else {
    printf("other");
  }
}

static void run(char** steps, int count, int first);

static void* exitAtOnce(void* unused) {
  (void)unused;
  pthread_exit(NULL);
}

static char** laterSteps;
static int laterCount, laterFirst;
static void runLater(void) { run(laterSteps, laterCount, laterFirst); }
static void* runInThread(void* unused) {
  (void)unused;
  runLater();
  return NULL;
}

/* Replaces the process with spidev_calls running steps[first..], the slots travelling
 * as "fd" steps in front of them; returns only when execv failed. */
static void execRest(char** steps, int count, int first) {
  char** args = calloc((size_t)(count + SLOTS + 2), sizeof *args);
  int k = 0;
  args[k++] = (char*)self;
  for (int s = 0; s < SLOTS; ++s) {
    if (slotFd[s] < 0) continue;
    char* word = malloc(32);
    snprintf(word, 32, "fd %c %d", 'A' + s, slotFd[s]);
    args[k++] = word;
  }
  for (int j = first; j < count; ++j) args[k++] = steps[j];
  args[k] = NULL;
  fflush(stdout);
  execv(self, args);
}

/* Runs steps[i..]; returns only at the end. */
static void run(char** steps, int count, int first) {
  for (int i = first; i < count; ++i) {
    char copy[8192];
    snprintf(copy, sizeof copy, "%s", steps[i]);
    char* w[MAX_WORDS] = {0};
    const int n = split(copy, w);
    if (n == 0) usage(steps[i]);
    const char* verb = w[0];
    const char* step = steps[i];
    errno = 0;
    if (strcmp(verb, "exec") == 0) {
      execRest(steps, count, i + 1);
      printf("exec %s\n", errnoName(errno));
      exit(1);
    }
    if (strcmp(verb, "handoff") == 0) {
      fflush(stdout);
      const pid_t child = fork();
      if (child == 0) {
        execRest(steps, count, i + 1);
        printf("handoff %s\n", errnoName(errno));
        _exit(1);
      }
      /* The parent's copies go at once, before the child can have done anything. */
      for (int s = 0; s < SLOTS; ++s) {
        if (slotFd[s] >= 0) close(slotFd[s]);
      }
      int status = 0;
      waitpid(child, &status, 0);
      exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    if (strcmp(verb, "fork") == 0) {
      fflush(stdout);
      const pid_t child = fork();
      if (child == 0) {
        run(steps, count, i + 1);
        exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    if (strcmp(verb, "threads") == 0) {
      if (w[1] == NULL) usage(step);
      const unsigned long threads = number(w[1], step);
      laterSteps = steps;
      laterCount = count;
      laterFirst = i + 1;
      for (unsigned long k = 0; k < threads; ++k) {
        pthread_t t;
        if (pthread_create(&t, NULL, runInThread, NULL) != 0 || pthread_join(t, NULL) != 0) {
          printf("threads %s\n", errnoName(errno));
          exit(1);
        }
      }
      exit(0);
    }
    if (strcmp(verb, "_exit") == 0) {
      fflush(stdout);
      _exit(0);
    }
    if (strcmp(verb, "threadexit") == 0) {
      pthread_t t;
      int r = pthread_create(&t, NULL, exitAtOnce, NULL);
      if (r == 0) r = pthread_join(t, NULL);
      printf("threadexit %d\n", r);
      continue;
    }
    if (strcmp(verb, "atexit") == 0) {
      laterSteps = steps;
      laterCount = count;
      laterFirst = i + 1;
      atexit(runLater);
      return;
    }
    if (strcmp(verb, "chdir") == 0) {
      if (n != 2) usage(step);
      const int r = chdir(w[1]);
      printf("chdir %d", r);
      if (r < 0) printf(" %s", errnoName(errno));
      putchar('\n');
      continue;
    }
    if (strcmp(verb, "stat") == 0 || strcmp(verb, "access") == 0 || strcmp(verb, "lstat") == 0 ||
        strcmp(verb, "fstatat") == 0 || strcmp(verb, "xstat") == 0 || strcmp(verb, "lxstat") == 0 ||
        strcmp(verb, "fxstatat") == 0) {
      if (n != 2) usage(step);
      struct stat st;
      if (verb[0] != 'a') {
        fileKind(verb, w[1], statBy(verb, w[1], &st), &st);
      } else {
        result(verb, w[1], access(w[1], F_OK));
      }
      putchar('\n');
      continue;
    }
    if (strcmp(verb, "getxattr") == 0 || strcmp(verb, "lgetxattr") == 0) {
      if (n != 3) usage(step);
      char value[256];
      const long r = verb[0] == 'l' ? lgetxattr(w[1], w[2], value, sizeof value) : getxattr(w[1], w[2], value, sizeof value);
      printf("%s %s %s %ld", verb, w[1], w[2], r);
      if (r < 0) printf(" %s", errnoName(errno));
      putchar('\n');
      continue;
    }
    if (strcmp(verb, "listxattr") == 0 || strcmp(verb, "llistxattr") == 0) {
      if (n != 2) usage(step);
      char list[256];
      result(verb, w[1], verb[0] == 'l' ? llistxattr(w[1], list, sizeof list) : listxattr(w[1], list, sizeof list));
      putchar('\n');
      continue;
    }
    if (strcmp(verb, "usleep") == 0) {
      if (n != 2) usage(step);
      printf("usleep %d\n", usleep((useconds_t)number(w[1], step)));
      continue;
    }
    if (n < 2) usage(step);
    const int s = slotOf(w[1], step);
    const char* slot = w[1];
    int fd = slotFd[s];
    if (strcmp(verb, "open") == 0 && n == 4) {
      slotFd[s] = open(w[2], flagsOf(w[3], step));
      if (slotFd[s] >= 0) printf("open %s ok", slot);
      else result(verb, slot, -1);
    } else if (strcmp(verb, "openat") == 0 && n == 5) {
      const int dir = strcmp(w[2], ".") == 0 ? AT_FDCWD : open(w[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      slotFd[s] = openat(dir, w[3], flagsOf(w[4], step));
      if (slotFd[s] >= 0) printf("openat %s ok", slot);
      else result(verb, slot, -1);
      if (dir >= 0) close(dir);
    } else if ((strcmp(verb, "fopen") == 0 || strcmp(verb, "fopen64") == 0 || strcmp(verb, "freopen") == 0) && n == 4) {
      FILE* f = NULL;
      if (strcmp(verb, "fopen") == 0) {
        f = fopen(w[2], w[3]);
      } else if (strcmp(verb, "fopen64") == 0) {
        f = fopen64(w[2], w[3]);
      } else {
        FILE* first = fopen("/dev/null", "r");
        f = first == NULL ? NULL : freopen(w[2], w[3], first);
      }
      slotFile[s] = f;
      slotFd[s] = f == NULL ? -1 : fileno(f);
      if (f != NULL) printf("%s %s ok", verb, slot);
      else result(verb, slot, -1);
    } else if (strcmp(verb, "fwrite") == 0 && n == 3) {
      uint8_t bytes[MAX_BYTES];
      const size_t len = hexBytes(w[2], bytes, step);
      const size_t put = fwrite(bytes, 1, len, slotFile[s]);
      const int flushed = fflush(slotFile[s]);
      if (flushed != 0) result(verb, slot, -1);
      else printf("fwrite %s %zu", slot, put);
    } else if (strcmp(verb, "fclose") == 0 && n == 2) {
      result(verb, slot, fclose(slotFile[s]));
      slotFile[s] = NULL;
      slotFd[s] = -1;
    } else if (strcmp(verb, "fd") == 0 && n == 3) {
      slotFd[s] = (int)number(w[2], step);
      continue; /* silent: the transcript stays the same across an exec */
    } else if (strcmp(verb, "dup") == 0 && n == 3) {
      slotFd[s] = dup(slotFd[slotOf(w[2], step)]);
      if (slotFd[s] >= 0) printf("dup %s ok", slot);
      else result(verb, slot, -1);
    } else if ((strcmp(verb, "dup2") == 0 || strcmp(verb, "dup3") == 0 || strcmp(verb, "dupfd") == 0) && (n == 4 || n == 5)) {
      const int from = slotFd[slotOf(w[2], step)];
      const int to = (int)number(w[3], step);
      const int cloexec = n == 5;
      if (cloexec && strcmp(w[4], "c") != 0) usage(step);
      int r = -1;
      if (strcmp(verb, "dup2") == 0) {
        if (cloexec) usage(step);
        r = dup2(from, to);
      } else if (strcmp(verb, "dup3") == 0) {
        r = dup3(from, to, cloexec ? O_CLOEXEC : 0);
      } else {
        r = fcntl(from, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, to);
      }
      slotFd[s] = r;
      result(verb, slot, r);
    } else if (strcmp(verb, "getfl") == 0 && n == 2) {
      const int r = fcntl(fd, F_GETFL);
      if (r < 0) {
        result(verb, slot, r);
      } else {
        const int access = r & O_ACCMODE;
        printf("getfl %s %s%s", slot, access == O_RDONLY ? "rdonly" : access == O_WRONLY ? "wronly" : "rdwr",
               (r & O_NONBLOCK) != 0 ? " nonblock" : "");
      }
    } else if (strcmp(verb, "cloexec") == 0 && n == 2) {
      const int r = fcntl(fd, F_GETFD);
      result(verb, slot, r < 0 ? r : (r & FD_CLOEXEC) != 0);
    } else if (strcmp(verb, "close") == 0 && n == 2) {
      result(verb, slot, close(fd));
      slotFd[s] = -1;
    } else if ((strcmp(verb, "write") == 0 || strcmp(verb, "pwrite") == 0) && n == 3) {
      uint8_t bytes[MAX_BYTES];
      const size_t len = hexBytes(w[2], bytes, step);
      result(verb, slot, verb[0] == 'w' ? (long)write(fd, bytes, len) : (long)pwrite(fd, bytes, len, 0));
    } else if ((strcmp(verb, "read") == 0 || strcmp(verb, "pread") == 0) && n == 3) {
      uint8_t bytes[MAX_BYTES];
      const size_t len = number(w[2], step);
      if (len > MAX_BYTES) usage(step);
      const long r = verb[0] == 'r' ? (long)read(fd, bytes, len) : (long)pread(fd, bytes, len, 0);
      result(verb, slot, r);
      if (r > 0) printHex(bytes, (size_t)r);
    } else if (strcmp(verb, "lseek") == 0 && n == 2) {
      result(verb, slot, (long)lseek(fd, 0, SEEK_SET));
    } else if ((strcmp(verb, "fstat") == 0 || strcmp(verb, "fxstat") == 0) && n == 2) {
      struct stat st;
      fileKind(verb, slot, verb[1] == 's' ? fstat(fd, &st) : fxstat(fd, &st), &st);
    } else if ((strcmp(verb, "mode") == 0 || strcmp(verb, "bits") == 0) && n == 3) {
      uint8_t v = (uint8_t)number(w[2], step);
      result(verb, slot, ioctl(fd, verb[0] == 'm' ? SPI_IOC_WR_MODE : SPI_IOC_WR_BITS_PER_WORD, &v));
    } else if ((strcmp(verb, "mode32") == 0 || strcmp(verb, "speed") == 0) && n == 3) {
      uint32_t v = (uint32_t)number(w[2], step);
      result(verb, slot, ioctl(fd, verb[0] == 'm' ? SPI_IOC_WR_MODE32 : SPI_IOC_WR_MAX_SPEED_HZ, &v));
    } else if ((strcmp(verb, "getmode") == 0 || strcmp(verb, "getbits") == 0) && n == 2) {
      uint8_t v = 0;
      const int r = ioctl(fd, verb[3] == 'm' ? SPI_IOC_RD_MODE : SPI_IOC_RD_BITS_PER_WORD, &v);
      result(verb, slot, r < 0 ? r : v);
    } else if ((strcmp(verb, "getmode32") == 0 || strcmp(verb, "getspeed") == 0) && n == 2) {
      uint32_t v = 0;
      const int r = ioctl(fd, verb[3] == 'm' ? SPI_IOC_RD_MODE32 : SPI_IOC_RD_MAX_SPEED_HZ, &v);
      result(verb, slot, r < 0 ? r : (long)v);
    } else if (strcmp(verb, "msg") == 0 && n >= 3) {
      message(fd, w + 2, n - 2, verb, slot, step);
    } else {
      usage(step);
    }
    putchar('\n');
  }
}

int main(int argc, char** argv) {
  self = argv[0];
  for (int s = 0; s < SLOTS; ++s) slotFd[s] = -1;
  /* Line by line, so that a child's and an exec'd image's lines keep their order. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  run(argv, argc, 1);
  return 0;
}
