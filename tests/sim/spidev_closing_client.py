"""Debian's python3-spidev in a program that closes every descriptor above 2 (as a daemon
does, or os.closerange) and puts a file of its own on the trace's number.

Usage: spidev_closing_client.py TRACE FILE
Finds the descriptor of TRACE among its open files, closes all above 2, opens FILE on that
number, then converts ADC channel 1 once. Exits 1 when the trace was not open.
"""
import os
import sys

import spidev


def main():
    trace, own = os.path.realpath(sys.argv[1]), sys.argv[2]
    number = next((int(fd) for fd in os.listdir("/proc/self/fd")
                   if os.path.realpath(f"/proc/self/fd/{fd}") == trace), None)
    if number is None:
        print(f"{trace} is not open", file=sys.stderr)
        return 1
    os.closerange(3, 1 << 16)
    fd = os.open(own, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    if fd != number:
        os.dup2(fd, number)
        os.close(fd)
    adc = spidev.SpiDev()
    adc.open(0, 0)
    adc.max_speed_hz = 1100000
    adc.xfer2([0x01, 0x80, 0x00])
    adc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
