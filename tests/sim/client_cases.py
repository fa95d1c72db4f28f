"""Clients of the simulated board, each case with what the kernel's spidev on a Raspberry Pi
would answer, run under the launcher and compared with that.

The clients are real programs nobody here wrote where one exists: Debian's spi-tools
(`spi-config`, `spi-pipe`), Debian's python3-spidev, bash's own redirections, and where
those do not reach, the small C client spidev_calls.c (one call a step, one line a call).

    client_cases.py --list [--cross]
    client_cases.py --boardsim B --calls C [--emulator "CMD ARGS"] NAME

--list prints the cases' names, one a line (--cross: only those that run with a target
program alone, since host programs cannot load the target's library). A run prints the
difference from the expected output and exits 1 when they differ.

Replies of the ADC (the 3-byte frame 01 80 00 converts channel 1 single-ended) as bytes
received: ff e4 d9 is code 0x4d9 = 1241, 1.0 V with the 3.3 V reference; ff ec d9 is
code 3289, 2.65 V. The DAC frame 9a 5a sets output B to 2.65 V (gain 2, code 2650).
"""
import argparse
import errno
import fcntl
import os
import shlex
import subprocess
import sys

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))

ADC_1V = "--circuit open --open-volts 1.0 --no-wait"
WIRE = "--circuit wire --no-wait"
WIRE_REAL = "--circuit wire"
SETTINGS = "/dev/spidev0.0: mode={mode}, lsb=0, bits=8, speed={speed}, spiready=0\n"


class Case:
    """One client and what the kernel would do.

    kernel: what spidev on the Pi answers, in a sentence.
    expect: the output, or a function that gives it where it depends on the platform.
    calls: steps of spidev_calls, run as PROGRAM (also in a cross build);
    shell: a bash script run as PROGRAM, with $CALLS naming spidev_calls and $PY the
    Python that has Debian's modules (host programs: native builds only);
    python: a script for that Python, run as PROGRAM (native builds only).
    """

    def __init__(self, name, kernel, options, expect, calls=None, shell=None, python=None, status=0):
        self.name = name
        self.kernel = kernel
        self.options = options
        self.expect = expect
        self.calls = calls
        self.shell = shell
        self.python = python
        self.status = status

    def target_only(self):
        # exec and fork of the target program work only natively (the emulator does
        # not follow an exec).
        return self.calls is not None and not any(s.split()[0] in ("exec", "handoff") for s in self.calls)


def lines(*texts):
    return "".join(t + "\n" for t in texts)


SPI_IOC_MESSAGE_1 = 0x40206B00  # _IOW('k', 0, struct spi_ioc_transfer[1]): 32 bytes


def closed_descriptor_ioctl():
    """The errno's name that SPI_IOC_MESSAGE(1) on a closed descriptor gets here, without
    the simulator: the kernel's EBADF, as the kernel looks up the descriptor first. Only
    qemu-user answers otherwise: it refuses a request it does not know with ENOSYS before
    it looks at the descriptor. A whole root run under qemu through binfmt_misc (a Pi's
    build tried on another machine) has no other sign of the emulator, so ENOSYS here is
    taken as the platform's answer; anything else still has to be EBADF."""
    fd = os.open("/dev/null", os.O_RDONLY)
    os.close(fd)
    try:
        fcntl.ioctl(fd, SPI_IOC_MESSAGE_1, bytes(32))
    except OSError as e:
        return "ENOSYS" if e.errno == errno.ENOSYS else "EBADF"
    return "EBADF"


CASES = [
    # --- descriptors and the access mode
    Case("calls.open_convert_close",
         "open with O_RDWR, one SPI_IOC_MESSAGE(1) of the conversion frame, close",
         ADC_1V, lines("open A ok", "msg A 3 ffe4d9", "close A 0"),
         calls=["open A /dev/spidev0.0 rw", "msg A 018000", "close A"]),
    Case("calls.ioctl_on_read_only",
         "spidev does not look at the access mode for its requests: a node opened "
         "read-only or write-only transfers through SPI_IOC_MESSAGE (spi-config and spi-pipe rely on it)",
         ADC_1V, lines("open A ok", "msg A 3 ffe4d9", "open B ok", "msg B 3 ffe4d9"),
         calls=["open A /dev/spidev0.0 r", "msg A 018000", "open B /dev/spidev0.0 w", "msg B 018000"]),
    Case("calls.write_on_read_only",
         "write() on a descriptor opened O_RDONLY fails with EBADF before spidev sees it; "
         "nothing reaches the DAC, so the wire still reads 0 V",
         WIRE, lines("open A ok", "write A -1 EBADF", "open B ok", "msg B 3 ffe000"),
         calls=["open A /dev/spidev0.1 r", "write A 9a5a", "open B /dev/spidev0.0 rw", "msg B 018000"]),
    Case("calls.read_on_write_only",
         "read() on a descriptor opened O_WRONLY fails with EBADF",
         ADC_1V, lines("open A ok", "read A -1 EBADF", "read A -1 EBADF"),
         calls=["open A /dev/spidev0.0 w", "read A 3", "read A 0"]),
    Case("calls.read_write_on_read_write",
         "read() and write() on an O_RDWR descriptor are half-duplex transfers; the ADC sees "
         "zeros on a read, so no start bit and no answer",
         WIRE, lines("open A ok", "write A 2", "open B ok", "read B 3 ffffff", "write B 3", "msg B 3 ffecd9"),
         calls=["open A /dev/spidev0.1 rw", "write A 9a5a", "open B /dev/spidev0.0 rw", "read B 3",
                "write B 018000", "msg B 018000"]),
    Case("calls.access_mode_flags",
         "fcntl F_GETFL shows the access mode the node was opened with, and O_NONBLOCK; a "
         "dup shares the open file's flags",
         ADC_1V, lines("open A ok", "getfl A rdonly", "open B ok", "getfl B wronly", "open C ok", "getfl C rdwr nonblock",
                       "dup D ok", "getfl D rdonly", "msg A 3 ffe4d9", "msg B 3 ffe4d9"),
         calls=["open A /dev/spidev0.0 r", "getfl A", "open B /dev/spidev0.0 w", "getfl B", "open C /dev/spidev0.0 rwn",
                "getfl C", "dup D A", "getfl D", "msg A 018000", "msg B 018000"]),
    Case("calls.no_seeking",
         "a spidev node is a stream: lseek, pread and pwrite fail with ESPIPE",
         ADC_1V, lines("open A ok", "lseek A -1 ESPIPE", "pread A -1 ESPIPE", "pwrite A -1 ESPIPE", "msg A 3 ffe4d9"),
         calls=["open A /dev/spidev0.0 rw", "lseek A", "pread A 3", "pwrite A 018000", "msg A 018000"]),
    Case("calls.fstat",
         "fstat: a character device with spidev's major number 153, minor 0 for spidev0.0 and 1 for spidev0.1",
         ADC_1V, lines("open A ok", "fstat A chr 153 0", "open B ok", "fstat B chr 153 1"),
         calls=["open A /dev/spidev0.0 rw", "fstat A", "open B /dev/spidev0.1 rw", "fstat B"]),
    Case("calls.dup",
         "dup: the new descriptor refers to the same open node and outlives the original",
         ADC_1V, lines("open A ok", "dup B ok", "close A 0", "msg B 3 ffe4d9", "close B 0", "read B -1 EBADF"),
         calls=["open A /dev/spidev0.0 rw", "dup B A", "close A", "msg B 018000", "close B", "read B 3"]),
    Case("calls.dup2_dup3",
         "dup2 and dup3 put the node on the given number; dup3 with O_CLOEXEC sets FD_CLOEXEC",
         ADC_1V, lines("open A ok", "dup2 B 50", "cloexec B 0", "dup3 C 51", "cloexec C 1", "close A 0",
                       "msg B 3 ffe4d9", "msg C 3 ffe4d9"),
         calls=["open A /dev/spidev0.0 rw", "dup2 B A 50", "cloexec B", "dup3 C A 51 c", "cloexec C", "close A",
                "msg B 018000", "msg C 018000"]),
    Case("calls.fcntl_dupfd",
         "fcntl F_DUPFD and F_DUPFD_CLOEXEC give the lowest free number from the one asked for",
         ADC_1V, lines("open A ok", "dupfd B 60", "cloexec B 0", "dupfd C 61", "cloexec C 1", "close A 0",
                       "msg B 3 ffe4d9", "msg C 3 ffe4d9"),
         calls=["open A /dev/spidev0.0 rw", "dupfd B A 60", "cloexec B", "dupfd C A 60 c", "cloexec C",
                "close A", "msg B 018000", "msg C 018000"]),
    Case("calls.exec_inherits",
         "a descriptor without FD_CLOEXEC stays open across exec and still is the node",
         ADC_1V, lines("open A ok", "msg A 3 ffe4d9", "close A 0"),
         calls=["open A /dev/spidev0.0 rw", "exec", "msg A 018000", "close A"]),
    Case("calls.handoff_fork_exec",
         "a descriptor handed to a child across fork and exec stays the node when the parent "
         "closes its copy at once: the open file lives while the child holds it, so the clock "
         "set before stays, fstat shows the device, and the DAC takes the child's write, which "
         "a conversion reads back through the wire",
         WIRE, lines("open A ok", "speed A 0", "getspeed A 1000000", "fstat A chr 153 1", "write A 2", "open B ok",
                     "msg B 3 ffecd9"),
         calls=["open A /dev/spidev0.1 rw", "speed A 1000000", "handoff", "getspeed A", "fstat A", "write A 9a5a",
                "open B /dev/spidev0.0 r", "msg B 018000"]),
    Case("calls.exec_closes_cloexec",
         "a descriptor with O_CLOEXEC is closed by exec: afterwards its number is no descriptor "
         "(EBADF; under qemu-user, whatever it answers for a closed descriptor)",
         ADC_1V, lambda: lines("open A ok", f"msg A -1 {closed_descriptor_ioctl()}"),
         calls=["open A /dev/spidev0.0 rwc", "exec", "msg A 018000"]),
    Case("calls.fork_child_uses",
         "a child inherits the parent's descriptors: the child converts on the parent's open node",
         ADC_1V, lines("open A ok", "msg A 3 ffe4d9", "close A 0"),
         calls=["open A /dev/spidev0.0 rw", "fork", "msg A 018000", "close A"]),
    Case("calls.thread_exit",
         "a thread that ends with pthread_exit leaves nothing of the simulator's behind (a leak under ASan)",
         ADC_1V, lines("open A ok", "threadexit 0", "msg A 3 ffe4d9", "close A 0"),
         calls=["open A /dev/spidev0.0 rw", "threadexit", "msg A 018000", "close A"]),
    Case("calls.at_exit",
         "calls from an atexit handler, after the thread's own objects are destroyed, still convert and pause",
         ADC_1V, lines("open A ok", "msg A 3 ffe4d9", "close A 0", "usleep 0", "open B ok", "msg B 3 ffe4d9",
                       "close B 0"),
         calls=["open A /dev/spidev0.0 rw", "msg A 018000", "close A", "atexit", "usleep 1000",
                "open B /dev/spidev0.0 rw", "msg B 018000", "close B"]),
    Case("calls.fopen",
         "fopen, fopen64 and freopen of a node open it as open() does; the stream's descriptor takes requests",
         WIRE, lines("fopen A ok", "fwrite A 2", "fopen64 B ok", "msg B 3 ffecd9", "freopen C ok", "msg C 3 ffecd9",
                     "fclose A 0"),
         calls=["fopen A /dev/spidev0.1 w", "fwrite A 9a5a", "fopen64 B /dev/spidev0.0 r+", "msg B 018000",
                "freopen C /dev/spidev0.0 r", "msg C 018000", "fclose A"]),
    # --- the name of the node
    Case("calls.path_spellings",
         "the kernel resolves the path: //dev/spidev0.0, /dev/./spidev0.0 and /dev/../dev/spidev0.0 are the node",
         ADC_1V, lines("open A ok", "msg A 3 ffe4d9", "open B ok", "msg B 3 ffe4d9", "open C ok", "msg C 3 ffe4d9"),
         calls=["open A //dev/spidev0.0 rw", "msg A 018000", "open B /dev/./spidev0.0 rw", "msg B 018000",
                "open C /dev/../dev//spidev0.0 rw", "msg C 018000"]),
    Case("calls.relative_and_openat",
         "a name relative to the working directory /dev, and openat with a descriptor of /dev "
         "or AT_FDCWD, open the node",
         ADC_1V, lines("chdir 0", "open A ok", "msg A 3 ffe4d9", "openat B ok", "msg B 3 ffe4d9", "openat C ok",
                       "msg C 3 ffe4d9", "open D ok", "msg D 3 ffe4d9"),
         calls=["chdir /dev", "open A spidev0.0 rw", "msg A 018000", "openat B /dev spidev0.0 rw", "msg B 018000",
                "openat C . ./spidev0.0 rw", "msg C 018000", "open D ../dev/spidev0.0 rw", "msg D 018000"]),
    Case("calls.symbolic_links",
         "the kernel follows a symbolic link to a node, also a link to a link and a relative "
         "one, for open and stat; lstat and ls -l show the link itself, and O_NOFOLLOW refuses "
         "it (ELOOP)",
         ADC_1V, lines("open A ok", "msg A 3 ffe4d9", "open B ok", "msg B 3 ffe4d9", "chr l", "ELOOP"),
         shell='d=$(mktemp -d); ln -s /dev/spidev0.0 "$d/adc"; ln -s adc "$d/again"; '
               '"$CALLS" "open A $d/adc rw" "msg A 018000" "open B $d/again rw" "msg B 018000"; '
               '[ -c "$d/again" ] && printf "chr "; ls -l "$d/adc" | cut -c1; '
               '"$PY" -c "import os, sys\ntry:\n    os.open(sys.argv[1], os.O_RDWR | os.O_NOFOLLOW)\n'
               'except OSError as e:\n    print(\'ELOOP\' if e.errno == 40 else e.errno)" "$d/adc"; rm -r "$d"'),
    Case("calls.stat_family",
         "every stat entry point of the client's build sees a character device of major 153 by path "
         "(stat, lstat, fstatat, __xstat, __lxstat, __fxstatat) and by descriptor (fstat, __fxstat): "
         "on 32-bit targets the plain, the large-file and the 64-bit-time forms, each in its own layout",
         ADC_1V, lines(*(f"{verb} /dev/spidev0.{n} chr 153 {n}" for n in (0, 1)
                         for verb in ("stat", "lstat", "fstatat", "xstat", "lxstat", "fxstatat")),
                       "open A ok", "fstat A chr 153 1", "fxstat A chr 153 1"),
         calls=[f"{verb} /dev/spidev0.{n}" for n in (0, 1)
                for verb in ("stat", "lstat", "fstatat", "xstat", "lxstat", "fxstatat")]
               + ["open A /dev/spidev0.1 rw", "fstat A", "fxstat A"]),
    Case("calls.extended_attributes",
         "a node has no extended attributes (devtmpfs, as ls -l asks for them): listxattr and "
         "llistxattr list none, getxattr and lgetxattr of a name of the ACLs', SELinux's, the user's "
         "or the trusted namespace give ENODATA, of a name of no namespace EOPNOTSUPP; a "
         "trailing slash is ENOTDIR",
         ADC_1V, lines("listxattr /dev/spidev0.0 0", "llistxattr //dev/./spidev0.1 0",
                       *(f"{verb} /dev/spidev0.{n} {name} -1 {error}" for verb, n, name, error in (
                           ("getxattr", 0, "system.posix_acl_access", "ENODATA"),
                           ("lgetxattr", 1, "system.posix_acl_default", "ENODATA"),
                           ("lgetxattr", 0, "security.selinux", "ENODATA"),
                           ("getxattr", 1, "user.comment", "ENODATA"),
                           ("getxattr", 0, "trusted.overlay", "ENODATA"),
                           ("getxattr", 0, "system.other", "EOPNOTSUPP"),
                           ("lgetxattr", 1, "nonamespace", "EOPNOTSUPP"))),
                       "listxattr /dev/spidev0.0/ -1 ENOTDIR"),
         calls=["listxattr /dev/spidev0.0", "llistxattr //dev/./spidev0.1",
                "getxattr /dev/spidev0.0 system.posix_acl_access", "lgetxattr /dev/spidev0.1 system.posix_acl_default",
                "lgetxattr /dev/spidev0.0 security.selinux", "getxattr /dev/spidev0.1 user.comment",
                "getxattr /dev/spidev0.0 trusted.overlay", "getxattr /dev/spidev0.0 system.other",
                "lgetxattr /dev/spidev0.1 nonamespace", "listxattr /dev/spidev0.0/"]),
    Case("calls.other_names",
         "no other node exists on the board: spidev0.2 is missing (ENOENT), a trailing slash "
         "on a device is ENOTDIR, and so is any name looked up inside it (/., /.., /x)",
         ADC_1V, lines("open A -1 ENOENT", "open B -1 ENOTDIR", "open C -1 ENOTDIR", "open D -1 ENOTDIR",
                       "open E -1 ENOTDIR", "stat /dev/spidev0.0/. -1 ENOTDIR"),
         calls=["open A /dev/spidev0.2 rw", "open B /dev/spidev0.0/ rw", "open C /dev/spidev0.0/. rw",
                "open D /dev/spidev0.0/.. rw", "open E /dev//spidev0.1/x rw", "stat /dev/spidev0.0/."]),
    Case("calls.through_a_linked_directory",
         "the kernel follows a symbolic link to a directory on the way: /proc/self/root/dev/spidev0.0 "
         "and a link to /dev are the node, for open and stat",
         ADC_1V, lines("open A ok", "msg A 3 ffe4d9", "open B ok", "msg B 3 ffe4d9", "stat devices/spidev0.0 chr 153 0", "open C -1 ENOTDIR"),
         shell='d=$(mktemp -d); ln -s /dev "$d/devices"; cd "$d"; '
               '"$CALLS" "open A /proc/self/root/dev/spidev0.0 rw" "msg A 018000" "open B devices/spidev0.0 rw" '
               '"msg B 018000" "stat devices/spidev0.0" "open C devices/spidev0.0/. rw"; cd /; rm -r "$d"'),
    # --- chip select
    Case("calls.cs_change_within_a_message",
         "cs_change on a record that is not the last ends the chip-select period after it: two "
         "conversions in one message, and a frame cut short before its third byte answers only its "
         "first two",
         ADC_1V, lines("open A ok", "msg A 6 ffe4d9 ffe4d9", "msg A 3 ffe4 ff"),
         calls=["open A /dev/spidev0.0 rw", "msg A 018000/c 018000", "msg A 0180/c 00"]),
    Case("calls.cs_change_on_the_last_record",
         "cs_change on the last record keeps the chip select active after the message: the next "
         "message goes on with the same conversion, the ADC clocking out the rest of its code",
         ADC_1V, lines("open A ok", "msg A 1 ff", "msg A 2 e4d9", "msg A 4 ffe4d9 ff", "msg A 2 e4d9",
                       "msg A 3 ffe4d9"),
         calls=["open A /dev/spidev0.0 rw", "msg A 01/c", "msg A 8000", "msg A 018000/c 01/c", "msg A 8000",
                "msg A 018000"]),
    Case("calls.cs_change_dac_frame",
         "the DAC takes its frame when the chip select goes inactive: a frame split over two "
         "messages by cs_change on the last record of the first sets the output once it is complete",
         WIRE, lines("open A ok", "open B ok", "msg A 1 ff", "msg A 1 ff", "msg B 3 ffecd9"),
         calls=["open A /dev/spidev0.1 rw", "open B /dev/spidev0.0 rw", "msg A 9a/c", "msg A 5a", "msg B 018000"]),
    Case("calls.cs_change_another_device",
         "starting a message to another device deselects the one that cs_change on a last record "
         "left selected: the DAC takes the frame it has by then (one byte sets nothing, the whole "
         "frame sets 2.65 V before the ADC converts), and an ADC period left open ends, so the "
         "ADC's next message is a new frame (00 00: no start bit, nothing answered)",
         WIRE, lines("open A ok", "open B ok", "msg A 1 ff", "msg B 3 ffe000", "msg A 1 ff", "msg B 3 ffe000",
                     "msg A 2 ffff", "msg B 3 ffecd9", "msg B 1 ff", "msg A 2 ffff", "msg B 2 ffff"),
         calls=["open A /dev/spidev0.1 rw", "open B /dev/spidev0.0 rw", "msg A 9a/c", "msg B 018000", "msg A 5a",
                "msg B 018000", "msg A 9a5a/c", "msg B 018000", "msg B 01/c", "msg A 9a5a", "msg B 0000"]),
    # --- settings of a node
    Case("calls.three_wire",
         "the Pi's controller takes SPI_3WIRE; SPI_LOOP and LSB first it refuses with EINVAL; "
         "on its one data line a record sends or receives: one with both buffers is EINVAL, "
         "one without a transmit buffer and a write go through",
         ADC_1V, lines("open A ok", "mode A 0", "getmode A 16", "mode A -1 EINVAL", "mode A -1 EINVAL", "getmode A 16",
                       "msg A -1 EINVAL", "msg A 3 ffffff", "write A 3"),
         calls=["open A /dev/spidev0.0 rw", "mode A 16", "getmode A", "mode A 32", "mode A 8", "getmode A",
                "msg A 018000", "msg A r3", "write A 018000"]),
    Case("calls.settings_across_opens",
         "the mode and the word size belong to the node and stay across opens; the clock "
         "stays while another descriptor holds the node, and goes back to the node's maximum "
         "(125 MHz) when the last one is closed",
         ADC_1V, lines("open A ok", "mode A 0", "speed A 0", "open B ok", "getmode B 3", "getspeed B 1000000",
                       "close A 0", "close B 0", "open C ok", "getmode C 3", "getspeed C 125000000"),
         calls=["open A /dev/spidev0.0 rw", "mode A 3", "speed A 1000000", "open B /dev/spidev0.0 rw", "getmode B",
                "getspeed B", "close A", "close B", "open C /dev/spidev0.0 rw", "getmode C", "getspeed C"]),
    Case("calls.settings_across_processes",
         "one board for every process: a mode set by one process is what the next one reads; "
         "a clock set while a shell holds the node is seen by the next process until the shell "
         "closes it",
         ADC_1V,
         lines("open A ok", "mode A 0", "open A ok", "getmode A 1", "open A ok", "speed A 0", "open A ok",
               "getspeed A 2000000", "open A ok", "getspeed A 125000000"),
         shell='"$CALLS" "open A /dev/spidev0.0 r" "mode A 1"; "$CALLS" "open A /dev/spidev0.0 r" "getmode A"; '
               'exec 3</dev/spidev0.0; "$CALLS" "open A /dev/spidev0.0 r" "speed A 2000000"; '
               '"$CALLS" "open A /dev/spidev0.0 r" "getspeed A"; exec 3<&-; '
               '"$CALLS" "open A /dev/spidev0.0 r" "getspeed A"'),
    Case("calls.killed_in_a_transfer",
         "a process killed (SIGKILL) during its transfers, with the node open and its mode and "
         "clock set, leaves the board usable: the kernel closes its descriptor, so the node's clock "
         "goes back to 125 MHz while the mode stays; the next process converts",
         ADC_1V.replace(" --no-wait", ""),
         lines("137", "open A ok", "getmode A 1", "getspeed A 125000000", "msg A 3 ffe4d9"),
         shell='"$CALLS" "open A /dev/spidev0.0 rw" "mode A 1" "speed A 1000000" '
               + " ".join(['"msg A 018000/d60000"'] * 10) + ' >/dev/null & sleep 0.3; kill -KILL $!; wait $!; echo $?; '
               '"$CALLS" "open A /dev/spidev0.0 rw" "getmode A" "getspeed A" "msg A 018000"'),
    Case("calls.codes_across_processes",
         "codes:FILE (100, 200, 300) is the board's: its codes go on in turn over the processes, "
         "the next process gets the next code and the list starts again after the last",
         f"--circuit codes:{HERE}/three_codes.txt --no-wait",
         lines("open A ok", "msg A 3 ffe064", "open A ok", "msg A 3 ffe0c8", "msg A 3 ffe12c", "msg A 3 ffe064"),
         shell='"$CALLS" "open A /dev/spidev0.0 r" "msg A 018000"; '
               '"$CALLS" "open A /dev/spidev0.0 r" "msg A 018000" "msg A 018000" "msg A 018000"'),
    # --- bash as the client
    Case("bash.exec_redirection",
         "bash's exec 3<>/dev/spidev0.0 opens the node and moves it to descriptor 3 (dup2); a "
         "program started from the shell inherits it",
         ADC_1V, lines("msg A 3 ffe4d9"),
         shell='exec 3<>/dev/spidev0.0; "$CALLS" "fd A 3" "msg A 018000"'),
    Case("bash.handoff_to_a_background_job",
         "exec 3<>/dev/spidev0.1; a background job inherits descriptor 3 and the shell closes "
         "its copy at once (exec 3>&-): in the job it is still the node, and its write() reaches "
         "the DAC, which the next process reads back through the wire",
         WIRE, lines("fstat A chr 153 1", "write A 2", "open A ok", "msg A 3 ffecd9"),
         shell='exec 3<>/dev/spidev0.1; "$CALLS" "fd A 3" "fstat A" "write A 9a5a" & exec 3>&-; wait; '
               '"$CALLS" "open A /dev/spidev0.0 r" "msg A 018000"'),
    Case("bash.redirection_to_the_dac",
         "cat > /dev/spidev0.1: bash opens the node with O_CREAT|O_TRUNC (no effect on a "
         "device) and puts it on descriptor 1, and cat's write() is one half-duplex transfer to "
         "the DAC; another process reads it back through the wire",
         WIRE, lines("open A ok", "msg A 3 ffecd9"),
         shell='printf "\\x9a\\x5a" | cat > /dev/spidev0.1; "$CALLS" "open A /dev/spidev0.0 r" "msg A 018000"'),
    Case("bash.report_per_process",
         "--report comes from the program the launcher started (bash here, at its exit); "
         "another process reports only when it called on a node, each line naming it: "
         "sleep and a subshell print nothing, the C client its one conversion",
         ADC_1V + " --report",
         lines("open A ok", "msg A 3 ffe4d9",
               *(f"boardsim: process PID (sim_spidev_calls): {line}" for line in (
                   "transfers spidev0.0: 1 (failed 0)", "transfers spidev0.1: 0 (failed 0)", "ADC conversions: 1",
                   "DAC writes: 0", "open descriptors: 1 spidev0.0(fd 3)"))),
         shell='sleep 0 2>&1; (true) 2>&1; '
               '"$CALLS" "open A /dev/spidev0.0 rw" "msg A 018000" 2>&1 | sed "s/process [0-9]*/process PID/"'),
    Case("bash.node_path_tests",
         "the nodes exist by name as character devices (crw-rw----, major 153), each spelling of "
         "the path included: test -c, -e, -r, -w and -x, coreutils' stat (statx) and ls -l "
         "(lstat or statx, and the extended attributes for its ACL mark); no node spidev0.2; a "
         "node is not executable",
         ADC_1V, lines("chr", "none", "rw", "noexec", "character special file 99 0", "character special file 99 1",
                       "crw-rw---- 153, 0"),
         shell='[ -c /dev/spidev0.0 ] && echo chr; [ -e /dev/spidev0.2 ] || echo none; '
               '[ -r /dev/spidev0.1 ] && [ -w /dev/spidev0.1 ] && echo rw; [ -x /dev/spidev0.0 ] || echo noexec; '
               'stat -c "%F %t %T" /dev/spidev0.0 //dev/./spidev0.1; ls -l /dev/spidev0.0 | cut -d" " -f1,5,6'),
    Case("python.os_stat",
         "Python's os.stat, os.path.exists and os.access see the nodes by name as the kernel shows them",
         ADC_1V, "True 153 1 True True False\n",
         python="import os, stat\nst = os.stat('/dev/spidev0.1')\n"
                "print(stat.S_ISCHR(st.st_mode), os.major(st.st_rdev), os.minor(st.st_rdev), "
                "os.path.exists('//dev/./spidev0.0'), os.access('/dev/spidev0.0', os.R_OK | os.W_OK), "
                "os.path.exists('/dev/spidev0.2'))"),
    # --- spi-tools
    Case("spi_pipe.message_too_long",
         "spidev's buffer holds 4096 bytes: a 5000-byte transfer fails with EMSGSIZE",
         ADC_1V, "SPI_IOC_MESSAGE: Message too long\n1\n",
         shell='head -c 5000 /dev/zero | spi-pipe -d /dev/spidev0.0 -b 5000 2>&1 >/dev/null; echo "${PIPESTATUS[1]}"'),
    Case("spi_config.mode_persists",
         "spi-config -m 3 sets the node's mode; a later spi-config -q (another process, another open) shows mode 3",
         ADC_1V, SETTINGS.format(mode=0, speed=125000000) + SETTINGS.format(mode=3, speed=125000000),
         shell="spi-config -d /dev/spidev0.0 -q; spi-config -d /dev/spidev0.0 -m 3; spi-config -d /dev/spidev0.0 -q"),
    Case("spi_config.speed_needs_a_holder",
         "spi-config -s sets the clock for as long as a descriptor holds the node (its -w option "
         "exists for this): with the shell holding it, the next query shows the clock, after the "
         "shell closes it the node's maximum",
         ADC_1V, SETTINGS.format(mode=0, speed=125000000) + SETTINGS.format(mode=0, speed=1000000)
         + SETTINGS.format(mode=0, speed=125000000),
         shell="spi-config -d /dev/spidev0.0 -s 1000000; spi-config -d /dev/spidev0.0 -q; exec 3</dev/spidev0.0; "
               "spi-config -d /dev/spidev0.0 -s 1000000; spi-config -d /dev/spidev0.0 -q; exec 3<&-; "
               "spi-config -d /dev/spidev0.0 -q"),
    Case("spi_config.handoff_to_a_background_job",
         "a background job inherits the shell's descriptor of the node, and the shell closes "
         "its copy at once: the job still holds the node, so the clock its spi-config sets stays "
         "for its next query, and goes back to the maximum once the job has ended",
         ADC_1V, SETTINGS.format(mode=0, speed=1000000) + SETTINGS.format(mode=0, speed=125000000),
         shell="exec 3</dev/spidev0.0; { spi-config -d /dev/spidev0.0 -s 1000000; spi-config -d /dev/spidev0.0 -q; } & "
               "exec 3<&-; wait; spi-config -d /dev/spidev0.0 -q"),
    Case("spi_config.refused_settings",
         "the Pi's controller has no LSB-first, no SPI_READY and only 8-bit words: each fails "
         "with EINVAL and the node keeps its settings",
         ADC_1V, "1\n1\n1\n" + SETTINGS.format(mode=0, speed=125000000),
         shell="for o in '-l 1' '-r 1' '-b 16'; do spi-config -d /dev/spidev0.0 $o 2>/dev/null; echo $?; done; "
               "spi-config -d /dev/spidev0.0 -q"),
    # --- python3-spidev
    Case("python_spidev.attributes",
         "every attribute after open: mode 0, 8 bits, the node's maximum clock, no flag set",
         ADC_1V, "0 8 125000000 False False False False False False\n",
         python="import spidev\ns = spidev.SpiDev()\ns.open(0, 0)\n"
                "print(s.mode, s.bits_per_word, s.max_speed_hz, s.cshigh, s.lsbfirst, s.threewire, s.loop, s.no_cs, s.read0)"),
    Case("python_spidev.setting_attributes",
         "each attribute written: modes 0-3, CS_HIGH, NO_CS and 3-wire taken; LSB first, loop "
         "and 16-bit words refused with EINVAL (errno 22); the clock any value above 0",
         ADC_1V,
         lines("mode 3 ok", "mode 0 ok", "cshigh True ok", "cshigh False ok", "no_cs True ok", "no_cs False ok",
               "threewire True ok", "threewire False ok", "lsbfirst True 22", "loop True 22", "bits_per_word 16 22",
               "bits_per_word 8 ok", "max_speed_hz 1000000 ok", "read0 True ok", "mode 0"),
         python="import spidev\ns = spidev.SpiDev()\ns.open(0, 0)\n"
                "for name, value in (('mode', 3), ('mode', 0), ('cshigh', True), ('cshigh', False), ('no_cs', True),"
                " ('no_cs', False), ('threewire', True), ('threewire', False), ('lsbfirst', True), ('loop', True),"
                " ('bits_per_word', 16), ('bits_per_word', 8), ('max_speed_hz', 1000000), ('read0', True)):\n"
                "    try:\n"
                "        setattr(s, name, value)\n"
                "        print(name, getattr(s, name), 'ok')\n"
                "    except OSError as e:\n"
                "        print(name, value, e.errno)\n"
                "print('mode', s.mode)"),
    Case("python_spidev.three_wire",
         "with threewire a full-duplex xfer2 fails with the kernel's EINVAL; readbytes and "
         "writebytes, which use one direction, go through",
         ADC_1V, lines("xfer2 22", "[255, 255, 255]", "None"),
         python="import spidev\ns = spidev.SpiDev()\ns.open(0, 0)\ns.threewire = True\n"
                "try:\n    print(s.xfer2([1, 0x80, 0]))\nexcept OSError as e:\n    print('xfer2', e.errno)\n"
                "print(s.readbytes(3))\nprint(s.writebytes([1, 0x80, 0]))"),
    Case("python_spidev.many_open_files",
         "spidev has no limit of its own on open files (the 64th and 1000th open succeed): "
         "the simulated board holds 4096 over all processes, and the next open fails with "
         "ENFILE and one line that says so",
         ADC_1V, lines("4096 ENFILE", "boardsim: the simulated board holds at most 4096 open files of the nodes "
                       "over all processes; this open gets ENFILE"),
         python="import errno, os\n# Children that each hold up to 500 descriptors of the ADC (within a program's default\n# of 1024) until an open fails; the board's one line goes to a file in place of stderr.\nlog = os.open('/tmp', os.O_TMPFILE | os.O_RDWR)\nos.dup2(log, 2)\nheld, total, failure = [], 0, 0\nwhile not failure and len(held) < 12:\n    hold_r, hold_w = os.pipe()\n    count_r, count_w = os.pipe()\n    pid = os.fork()\n    if pid == 0:\n        os.close(hold_w)\n        n, e = 0, 0\n        for _ in range(500):\n            try:\n                os.open('/dev/spidev0.0', os.O_RDWR)\n                n += 1\n            except OSError as ex:\n                e = ex.errno\n                break\n        os.write(count_w, f'{n} {e}'.encode())\n        os.read(hold_r, 1)\n        os._exit(0)\n    n, failure = map(int, os.read(count_r, 100).split())\n    total += n\n    held.append((pid, hold_w))\nfor pid, w in held:\n    os.close(w)\nfor pid, w in held:\n    os.waitpid(pid, 0)\nprint(total, errno.errorcode.get(failure))\nos.lseek(log, 0, 0)\nprint(os.read(log, 4096).decode(), end='')"),
    Case("python_spidev.transfers",
         "xfer, xfer2 and xfer3 are full-duplex messages: each converts; readbytes reads with "
         "zeros clocked out (no start bit, nothing answered); writebytes and writebytes2 write",
         ADC_1V, lines("[255, 228, 217]", "[255, 228, 217]", "(255, 228, 217)", "[255, 255, 255]", "None", "None",
                       "[255, 228, 217]"),
         python="import spidev\ns = spidev.SpiDev()\ns.open(0, 0)\ns.max_speed_hz = 1100000\n"
                "print(s.xfer([1, 0x80, 0]))\nprint(s.xfer2([1, 0x80, 0]))\nprint(s.xfer3([1, 0x80, 0]))\n"
                "print(s.readbytes(3))\nprint(s.writebytes([1, 0x80, 0]))\nprint(s.writebytes2(bytes([1, 0x80, 0])))\n"
                "print(s.xfer([1, 0x80, 0], 500000, 10, 8))"),
    Case("python_spidev.long_transfers",
         "xfer3 and writebytes2 split what exceeds spidev's 4096-byte buffer into several "
         "messages; a write() of more on the descriptor fails with EMSGSIZE (errno 90)",
         ADC_1V, lines("6000 255", "None", "90"),
         python="import os, spidev\ns = spidev.SpiDev()\ns.open(0, 0)\n"
                "r = s.xfer3([0] * 6000)\nprint(len(r), max(r))\nprint(s.writebytes2(bytes(6000)))\n"
                "try:\n    os.write(s.fileno(), bytes(5000))\nexcept OSError as e:\n    print(e.errno)"),
    Case("python_spidev.fileno",
         "fileno() is the node's descriptor: os.fstat shows a character device of major 153, "
         "os.read is a read() on the node",
         ADC_1V, lines("True 153 1", "b'\\xff\\xff\\xff'"),
         python="import os, stat, spidev\ns = spidev.SpiDev()\ns.open(0, 1)\nst = os.fstat(s.fileno())\n"
                "print(stat.S_ISCHR(st.st_mode), os.major(st.st_rdev), os.minor(st.st_rdev))\n"
                "s.close()\ns.open(0, 0)\nprint(os.read(s.fileno(), 3))"),
    Case("python_spidev.two_processes_wire",
         "one process sets DAC output B with writebytes2 and ends; another reads ADC channel 1 "
         "through the wire with xfer2",
         WIRE, "[255, 236, 217]\n",
         shell='"$PY" -c "import spidev; d = spidev.SpiDev(); d.open(0, 1); d.writebytes2(bytes([0x9a, 0x5a]))"; '
               '"$PY" -c "import spidev; a = spidev.SpiDev(); a.open(0, 0); print(a.xfer2([1, 0x80, 0]))"'),
    Case("python_spidev.handoff_to_a_child",
         "the DAC's descriptor handed to a child program, by os.fork and os.execv, by "
         "subprocess with pass_fds and by os.posix_spawn, the parent closing its copy at once: "
         "in each child it is still the node's character device, and its os.write reaches the "
         "DAC (2 bytes), which a conversion then reads back through the wire",
         WIRE, "True 2\nTrue 2\nTrue 2\n[255, 236, 217]\n",
         python="import os, spidev, subprocess, sys\n"
                "child = ('import os, stat, sys; fd = int(sys.argv[1]); '\n"
                "         'print(stat.S_ISCHR(os.fstat(fd).st_mode), os.write(fd, bytes([0x9a, 0x5a])))')\n"
                "for way in ('fork', 'subprocess', 'posix_spawn'):\n"
                "    s = spidev.SpiDev()\n    s.open(0, 1)\n    fd = s.fileno()\n    os.set_inheritable(fd, True)\n"
                "    command = [sys.executable, '-c', child, str(fd)]\n"
                "    if way == 'fork':\n"
                "        pid = os.fork()\n"
                "        if pid == 0:\n            os.execv(sys.executable, command)\n"
                "        s.close()\n        os.waitpid(pid, 0)\n"
                "    elif way == 'subprocess':\n"
                "        p = subprocess.Popen(command, pass_fds=[fd])\n        s.close()\n        p.wait()\n"
                "    else:\n"
                "        pid = os.posix_spawn(sys.executable, command, os.environ)\n"
                "        s.close()\n        os.waitpid(pid, 0)\n"
                "a = spidev.SpiDev()\na.open(0, 0)\nprint(a.xfer2([1, 0x80, 0]))"),
    Case("python_spidev.mode_across_processes",
         "the mode set by one process is the node's: the next process reads it",
         ADC_1V, "2\n",
         shell='"$PY" -c "import spidev; s = spidev.SpiDev(); s.open(0, 0); s.mode = 2"; '
               '"$PY" -c "import spidev; s = spidev.SpiDev(); s.open(0, 0); print(s.mode)"'),
    # --- two processes, rc circuit
    Case("calls.two_processes_rc",
         "rc:1 (a 1 ms low-pass): one process sets output B to 2.65 V and ends; the next, 1 ms "
         "later on the board's clock, reads 2.65 V x (1 - 1/e) = 1.675 V, code 2079",
         "--circuit rc:1 --no-wait", lines("open A ok", "write A 2", "open A ok", "usleep 0", "msg A 3 ffe81f"),
         shell='"$CALLS" "open A /dev/spidev0.1 w" "write A 9a5a"; '
               '"$CALLS" "open A /dev/spidev0.0 r" "usleep 1000" "msg A 018000"'),
]

# Every time mode: virtual time, real pauses, pauses divided by 10 (the circuit 10 times
# faster). The board's DAC output stays for the next process in each.
TIME_MODES = [("", "--no-wait", "in virtual time"), ("_real_time", "", "with real pauses"),
              ("_speed", "--speed 10", "with pauses divided by 10 and the circuit 10 times faster")]
CASES += [
    Case(f"spi_pipe.dac_then_adc{suffix}",
         f"{text}: spi-pipe sets DAC output B to 2.65 V; a second spi-pipe converts ADC channel 1, "
         "which the wire connects to output B: code 3289",
         f"--circuit wire {option}".strip(), "ffecd9\n",
         shell='printf "\\x9a\\x5a" | spi-pipe -d /dev/spidev0.1 -b 2 >/dev/null; '
               'printf "\\x01\\x80\\x00" | spi-pipe -d /dev/spidev0.0 -b 3 | xxd -p')
    for suffix, option, text in TIME_MODES]
CASES += [
    Case(f"calls.two_processes_rc{suffix}",
         f"{text}: rc:1 (a 1 ms low-pass); one process sets output B to 2.65 V and ends, the next "
         "pauses 20 ms of the board's time: the capacitor holds 2.65 V to within a billionth, code 3289",
         f"--circuit rc:1 {option}".strip(), lines("open A ok", "write A 2", "open A ok", "usleep 0", "msg A 3 ffecd9"),
         shell='"$CALLS" "open A /dev/spidev0.1 w" "write A 9a5a"; '
               '"$CALLS" "open A /dev/spidev0.0 r" "usleep 20000" "msg A 018000"')
    for suffix, option, text in TIME_MODES if option != "--no-wait"]


def find(name):
    for case in CASES:
        if case.name == name:
            return case
    sys.exit(f"client_cases.py: no case '{name}'")


def run(case, boardsim, calls, emulator):
    env = dict(os.environ, CALLS=calls, PY=PYTHON)
    launcher = shlex.split(emulator) + [boardsim] if emulator else [boardsim]
    if emulator:
        env["BOARDSIM_EMULATOR"] = emulator
    if case.calls is not None:
        program = [calls] + case.calls
    elif case.shell is not None:
        program = ["/bin/bash", "-c", case.shell]
    else:
        program = [PYTHON, "-c", case.python]
    command = launcher + case.options.split() + ["--"] + program
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    problems = []
    expect = case.expect() if callable(case.expect) else case.expect
    if done.stdout != expect:
        problems.append(f"output:\n{done.stdout}expected:\n{expect}")
    if done.returncode != case.status:
        problems.append(f"exit status {done.returncode}, expected {case.status}")
    if problems:
        print(f"{case.name}: {case.kernel}", file=sys.stderr)
        for p in problems:
            print(p, file=sys.stderr)
        if done.stderr:
            print(f"standard error:\n{done.stderr}", file=sys.stderr)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--cross", action="store_true")
    parser.add_argument("--boardsim")
    parser.add_argument("--calls")
    parser.add_argument("--emulator", default="")
    parser.add_argument("name", nargs="?")
    args = parser.parse_args()
    if args.list:
        for case in CASES:
            if not args.cross or case.target_only():
                print(case.name)
        return 0
    return run(find(args.name), args.boardsim, args.calls, args.emulator)


if __name__ == "__main__":
    sys.exit(main())
