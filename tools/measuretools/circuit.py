"""The linear circuits of boardsim --circuit, and their exact frequency response.

The same syntax and the same checks as the simulated board:

  rc:TAU_MS             1 / (tau s + 1)
  lowpass2:F0_HZ,Q      w0^2 / (s^2 + (w0/Q) s + w0^2), w0 = 2 pi F0
  highpass2:F0_HZ,Q     s^2 / (...)
  bandpass2:F0_HZ,Q     (w0/Q) s / (...), gain 1 at F0
  notch2:F0_HZ,Q        (s^2 + w0^2) / (...)
  tf:B;A                B(s) / A(s), coefficients highest power first, s in 1/s
  X+Y+...               a cascade, in order

Poles and zeros (zeros at 0 aside) lie within 1e-6 to 1e9 rad/s in magnitude, which the
board's realisation holds accurately; a coefficient is 0 or of magnitude 1e-300 to 1e300.
wire is the cascade of nothing (gain 1). parse() raises ToolError naming what is wrong.
"""

import math
import re

import numpy

from .cli import ToolError

MAX_ORDER = 16
# A coefficient is 0 or of a magnitude in this range.
MIN_COEFFICIENT, MAX_COEFFICIENT = 1e-300, 1e300
# The magnitudes of poles and zeros (zeros at 0 aside) that the board's realisation
# holds accurately, rad/s, with a relative margin for rounding at the ends.
MIN_ROOT, MAX_ROOT, ROOT_MARGIN = 1e-6, 1e9, 1e-9
_MAX_EXPONENT = 700.0
_DECIMAL = re.compile(r"[0-9+\-.eE]+")
_SECOND_ORDER = {
    "lowpass2": lambda w0, q: [w0 * w0],
    "highpass2": lambda w0, q: [1.0, 0.0, 0.0],
    "bandpass2": lambda w0, q: [w0 / q, 0.0],
    "notch2": lambda w0, q: [1.0, 0.0, w0 * w0],
}


class Section:
    """One transfer function in s: num and den highest power first, den[0] != 0."""

    def __init__(self, num, den):
        self.num = list(num)
        self.den = list(den)

    @property
    def order(self):
        return len(self.den) - 1


def _number_list(text, what):
    if text == "":
        raise ValueError(f"{what} is empty")
    values = []
    for item in text.split(","):
        if item == "":
            raise ValueError(f"{what} has an empty entry")
        try:
            if not _DECIMAL.fullmatch(item):
                raise ValueError
            value = float(item)
        except ValueError:
            raise ValueError(f"{what}: '{item}' is not a number") from None
        # What overflows, and a nonzero number that reads as 0 or below the normal range.
        nonzero = re.search("[1-9]", re.split("[eE]", item)[0]) is not None
        if not abs(value) <= MAX_COEFFICIENT or (nonzero and not abs(value) >= MIN_COEFFICIENT):
            raise ValueError(f"{what}: '{item}' is neither 0 nor of a magnitude from 1e-300 to 1e300")
        values.append(value)
    return values


def _split_cascade(text):
    """At each '+' that is not an exponent's sign (as in 1e+3) nor the sign of a number
    that begins a value or an entry (as in tf:1;+1,+1)."""
    elements, start = [], 0
    for i, c in enumerate(text):
        if c != "+":
            continue
        exponent = (i >= 2 and i + 1 < len(text) and text[i - 1] in "eE"
                    and (text[i - 2].isdigit() or text[i - 2] == ".")
                    and (text[i + 1].isdigit() or text[i + 1] == "."))
        sign = (i >= 1 and i + 1 < len(text) and text[i - 1] in ":;,"
                and (text[i + 1].isdigit() or text[i + 1] == "."))
        if not exponent and not sign:
            elements.append(text[start:i])
            start = i + 1
    elements.append(text[start:])
    return elements


def hurwitz_stable(a):
    """Every root of the polynomial (highest power first) in the open left half-plane."""
    if not a or a[0] == 0:
        return False
    sign = 1.0 if a[0] > 0 else -1.0
    if not all(c * sign > 0 for c in a):
        return False
    upper = [c * sign for c in a[0::2]]
    lower = [c * sign for c in a[1::2]]
    while lower:
        if not lower[0] > 0:
            return False
        following = []
        for j in range(len(upper) - 1):
            l_next = lower[j + 1] if j + 1 < len(lower) else 0.0
            following.append((lower[0] * upper[j + 1] - upper[0] * l_next) / lower[0])
        upper, lower = lower, following
    return True


def _roots_in_range(a, zeros_at_origin):
    """Every root of a (highest power first, a[0] != 0) of a magnitude in the board's
    range; roots at 0 count as in it when zeros_at_origin (a numerator's). Taken in
    p = s / w, w the geometric mean of the roots' magnitudes worked out in logarithms,
    as the board does, so that no coefficient overflows."""
    a = list(a)
    if zeros_at_origin:
        while len(a) > 1 and a[-1] == 0:
            a.pop()
    elif a[-1] == 0:
        return False
    n = len(a) - 1
    if n == 0:
        return True
    log_lead = math.log(abs(a[0]))
    log_w = (math.log(abs(a[-1])) - log_lead) / n
    monic = [1.0]  # highest power first
    for i in range(1, n + 1):
        if a[i] == 0:
            monic.append(0.0)
            continue
        exponent = math.log(abs(a[i])) - log_lead - i * log_w
        if exponent > _MAX_EXPONENT:
            return False
        monic.append(math.copysign(math.exp(exponent), a[i] * a[0]))
    low = math.log(MIN_ROOT) - ROOT_MARGIN
    high = math.log(MAX_ROOT) + ROOT_MARGIN
    for root in numpy.roots(monic):
        magnitude = abs(root)
        if not (magnitude > 0 and math.isfinite(magnitude)):
            return False
        if not low <= math.log(magnitude) + log_w <= high:
            return False
    return True


def _in_range(usage, section):
    if not _roots_in_range(section.den, False):
        raise ValueError(f"{usage} has a pole outside 1e-6 to 1e9 rad/s")
    if not _roots_in_range(section.num, True):
        raise ValueError(f"{usage} has a zero outside 1e-6 to 1e9 rad/s")
    return section


def _element(text):
    if text.startswith("rc:"):
        try:
            values = _number_list(text[3:], "the time constant")
        except ValueError:
            values = []
        if len(values) != 1 or not values[0] > 0:
            raise ValueError("rc:TAU_MS needs a time constant above 0 ms")
        return _in_range("rc:TAU_MS", Section([1.0], [values[0] * 1e-3, 1.0]))
    for name, numerator in _SECOND_ORDER.items():
        if not text.startswith(name + ":"):
            continue
        usage = f"{name}:F0_HZ,Q"
        values = _number_list(text[len(name) + 1:], usage)
        if len(values) != 2:
            raise ValueError(f"{usage} needs two numbers, F0_HZ and Q")
        f0, q = values
        if not f0 > 0:
            raise ValueError(f"{usage} needs F0_HZ above 0 Hz")
        if not q > 0:
            raise ValueError(f"{usage} needs Q above 0")
        w0 = 2 * math.pi * f0
        if not math.isfinite(w0 * w0):
            raise ValueError(f"{usage}: F0_HZ is too large")
        return _in_range(usage, Section(numerator(w0, q), [1.0, w0 / q, w0 * w0]))
    if text.startswith("tf:"):
        parts = text[3:].split(";")
        if len(parts) != 2:
            raise ValueError("tf:B;A needs the numerator's and the denominator's coefficients separated by one ';'")
        b = _number_list(parts[0], "tf:B;A: the numerator")
        a = _number_list(parts[1], "tf:B;A: the denominator")
        if b[0] == 0:
            raise ValueError("tf:B;A: the numerator's leading coefficient is 0")
        if a[0] == 0:
            raise ValueError("tf:B;A: the denominator's leading coefficient is 0")
        if len(b) > len(a):
            raise ValueError(f"tf:B;A is improper: the numerator's degree {len(b) - 1} is above "
                             f"the denominator's {len(a) - 1}")
        if len(a) - 1 > MAX_ORDER:
            raise ValueError(f"tf:B;A: the denominator's degree {len(a) - 1} is above {MAX_ORDER}")
        if not hurwitz_stable(a):
            raise ValueError("tf:B;A is unstable: the denominator has a root with real part 0 or above")
        return _in_range("tf:B;A", Section(b, a))
    raise ValueError("unknown element (rc:TAU_MS, lowpass2:F0_HZ,Q, highpass2:F0_HZ,Q, bandpass2:F0_HZ,Q, "
                     "notch2:F0_HZ,Q or tf:B;A)")


def parse(text, option="--model"):
    """The sections of a circuit, input first; ToolError naming what is wrong."""
    if text == "wire":
        return []
    elements = _split_cascade(text)
    if len(elements) == 1 and not any(text.startswith(name + ":") for name in ("rc", "tf", *_SECOND_ORDER)):
        raise ToolError(f"bad value for {option}: '{text}' (wire, rc:TAU_MS, lowpass2:F0_HZ,Q, highpass2:F0_HZ,Q, "
                        "bandpass2:F0_HZ,Q, notch2:F0_HZ,Q, tf:B;A, or a cascade of these joined by '+')")
    sections = []
    for number, element in enumerate(elements, start=1):
        try:
            if element == "":
                raise ValueError("no circuit given")
            sections.append(_element(element))
        except ValueError as error:
            what = str(error)
            if len(elements) > 1:
                which = f"element {number} of the cascade"
                what = f"{which} is empty" if element == "" else f"{which} '{element}': {what}"
            raise ToolError(f"bad value for {option}: '{text}' ({what})") from None
    order = sum(s.order for s in sections)
    if order > MAX_ORDER:
        raise ToolError(f"bad value for {option}: '{text}' (the cascade's order {order} is above {MAX_ORDER})")
    return sections


def response(sections, frequency_hz):
    """H(j 2 pi f) of the cascade at each frequency."""
    s = 2j * math.pi * numpy.asarray(frequency_hz, dtype=float)
    h = numpy.ones_like(s)
    for section in sections:
        h = h * numpy.polyval(section.num, s) / numpy.polyval(section.den, s)
    return h


def number_text(value):
    """A float as parse() reads it back exactly (the shortest such decimal)."""
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{value} is no coefficient")
    return repr(value + 0.0)


def element_text(name, values):
    """The text of one element: rc (TAU_MS), a section (F0_HZ, Q) or tf ((B, A), each
    highest power first), with numbers that parse() reads back exactly."""
    if name == "tf":
        b, a = values
        return "tf:" + ",".join(map(number_text, b)) + ";" + ",".join(map(number_text, a))
    return f"{name}:" + ",".join(map(number_text, values))
