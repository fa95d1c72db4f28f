"""The ADC's rails as a reading shows them: a code this near 0 or 4095 may already be
cut off by the converter's range (the input's noise and the converter's offset
spread a few codes). Whether the input really lay beyond the rail is for the run's
fit to judge (checks)."""

import numpy

from .board import ADC_STEPS

# A conversion this many codes from either end of the ADC's range lies at a rail.
RAIL_CODES = 2


def at_lower_rail(codes):
    """Per code (a failed conversion's -1 is no reading), whether it lies at the lower rail."""
    codes = numpy.asarray(codes)
    return (codes >= 0) & (codes <= RAIL_CODES)


def at_upper_rail(codes):
    return numpy.asarray(codes) >= ADC_STEPS - 1 - RAIL_CODES
