"""What measure and the board do with numbers.

measure's sampler pauses periodMs / sampleCount whole milliseconds after each
conversion and its generator periodMs / 1000 after each value, both divided as
C divides (truncated toward zero). The DAC plays a value as its truncated
12-bit code at gain 2 (1 mV steps); the ADC reads code k as k x 3.3 / 4096 V.
"""

import numpy

from .cli import c_divide

# The generator holds each value periodMs / this many whole milliseconds.
VALUES_PER_PERIOD = 1000
# measure's dialogue: samples per run and runs.
MIN_SAMPLES, MAX_SAMPLES = 100, 256
MIN_RUNS, MAX_RUNS = 1, 10

# The generator's DAC: gain 2, reference 2.048 V, 12 bits; values in [0, 3.3) V.
DAC_REFERENCE_VOLTS = 2.048
DAC_STEPS = 4096
DAC_GAIN = 2
DAC_MIN_VOLTS = 0.0
DAC_LIMIT_VOLTS = 3.3
DAC_STEP_VOLTS = DAC_REFERENCE_VOLTS * DAC_GAIN / DAC_STEPS

# The sampler's ADC: reference 3.3 V, 12 bits.
ADC_REFERENCE_VOLTS = 3.3
ADC_STEPS = 4096
ADC_STEP_VOLTS = ADC_REFERENCE_VOLTS / ADC_STEPS


def sample_interval_ms(period_ms, sample_count):
    return c_divide(period_ms, sample_count)


def generate_interval_ms(period_ms):
    return c_divide(period_ms, VALUES_PER_PERIOD)


def dac_volts(values):
    """What DAC output B gives for each value: the code is truncated, 1 mV steps."""
    values = numpy.asarray(values, dtype=float)
    codes = numpy.trunc(((values / DAC_REFERENCE_VOLTS) * float(DAC_STEPS)) / float(DAC_GAIN))
    return codes * DAC_STEP_VOLTS


def adc_volts(codes):
    """The reading measure stores for each ADC code."""
    return (ADC_REFERENCE_VOLTS / ADC_STEPS) * numpy.asarray(codes, dtype=float)


def adc_codes(volts):
    """The ADC codes that measure's readings stand for (k x 3.3/4096 V, six decimals)."""
    return numpy.rint(numpy.asarray(volts, dtype=float) / ADC_STEP_VOLTS).astype(int)
