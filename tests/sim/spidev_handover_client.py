"""Debian's python3-spidev with a node that another thread closes than the one that opened it.

The main thread opens the ADC, converts and pauses once (it holds the node); a second thread
converts on the same descriptor and closes it; then the main thread pauses three times more,
holding nothing any more.
"""
import sys
import threading
import time

import spidev

FRAME = [0x01, 0x80, 0x00]


def main():
    adc = spidev.SpiDev()
    adc.open(0, 0)
    adc.max_speed_hz = 1100000
    adc.xfer2(FRAME)
    time.sleep(0.001)

    def convert_and_close():
        adc.xfer2(FRAME)
        adc.close()

    worker = threading.Thread(target=convert_and_close)
    worker.start()
    worker.join()
    for _ in range(3):
        time.sleep(0.001)
    return 0


if __name__ == "__main__":
    sys.exit(main())
