"""A circuit form fitted to measured response points, with 95 % intervals of its
parameters and a test of whether the form explains the points.

Forms (the circuits of circuit.py, their parameters in its units):

  rc          tau (ms)
  lowpass2, highpass2, bandpass2, notch2
              f0 (Hz), Q
  tf:M,N      B(s) / A(s), B of degree M, A of degree N (0 <= M <= N <= 16); the
              coefficients b_sK, a_sK of s^K (s in 1/s, units s^K) as tf:B;A takes
              them, with A's constant term fixed at 1 (B / A is the same for any
              common factor, so one coefficient has to be fixed; A's constant term is
              never 0 for a stable A)

The residual of a point is log(H_model / H_data): its real part as a gain error (dB),
its imaginary part as a phase error (degrees, within -180 .. 180), each over its
standard deviation, bound / 1.96. These are the two directions in which the bounds
are formed (radial: gain, tangential: phase), so the weights are the bounds' own, and
a log error weighs a -40 dB notch as much as the passband, as the bounds in dB do; a
complex error relative to H_data is the same to first order, but mixes the two
directions once errors are not small. Only trusted points count; a gain bound of inf
or a phase bound of 180 leaves that part out.

The intervals are from the Jacobian at the fit: cov = (J^T J)^-1 in the normalised
residuals. Where the residuals' chi-square over its degrees of freedom exceeds 1, the
points scatter more than their bounds say (bounds too tight, or the form not quite the
circuit) and the covariance is scaled by it, with Student's t for that many degrees
of freedom; below 1 it is not scaled down: a 95 % bound that holds a fixed part
bounded outright is often wider than the scatter, and shrinking by a chance low
chi-square would claim more than the bounds support. Positive parameters (tau, f0, Q)
are fitted as their logarithms, so their intervals are exp(log p +- k sigma), never
below 0.
"""

import dataclasses
import math

import numpy

from . import circuit
from .cli import ToolError
from .uncertainty import NORMAL_95, POINT_95, student_95

SECTIONS = ("lowpass2", "highpass2", "bandpass2", "notch2")
FORMS = "rc, lowpass2, highpass2, bandpass2, notch2 or tf:M,N"
# Sanathanan-Koerner passes of the linearised tf fit that gives the start.
LEVY_PASSES = 8
# The starting grid spans the band this much beyond each end.
GRID_MARGIN = 3.0
# Below this relative singular value J^T J is taken as singular.
RANK_TOLERANCE = 1e-10
# A bound is taken as at least this (dB, degrees) so that no weight is infinite.
SMALLEST_BOUND = 1e-6


@dataclasses.dataclass
class Parameter:
    name: str      # "tau", "f0", "Q", "b_s1", "a_s2", ...
    unit: str      # "ms", "Hz", "", "s^1", ...
    value: float
    low: float     # the 95 % interval; inf / -inf where the points do not determine it
    high: float


@dataclasses.dataclass
class FitResult:
    form: str                     # as given
    parameters: list              # of Parameter
    circuit_text: str             # the fit as circuit text parse() accepts; None if it is no circuit
    response: numpy.ndarray       # the fitted response at every point's frequency (complex)
    used: numpy.ndarray           # which points were fitted (bool, trusted with a bound)
    gain_residual_db: numpy.ndarray   # model over data at the used points, dB
    phase_residual_deg: numpy.ndarray  # likewise, degrees in -180 .. 180
    chi_square: float
    dof: int
    chi_square_95: float          # the 95 % quantile of chi-square for dof
    consistent: bool              # chi_square <= chi_square_95
    scale: float                  # the covariance's factor (>= 1)
    beyond_hz: numpy.ndarray      # frequencies of used points with a residual beyond its bound
    message: str


def _orders(form):
    """(M, N) of a tf:M,N form; ToolError when it is not one."""
    try:
        m, n = (int(x) for x in form[3:].split(","))
    except ValueError:
        raise ToolError(f"bad form '{form}': tf:M,N needs two whole orders, e.g. tf:1,2") from None
    if not 0 <= m <= n or not 1 <= n <= circuit.MAX_ORDER:
        raise ToolError(f"bad form '{form}': tf:M,N needs 0 <= M <= N and 1 <= N <= {circuit.MAX_ORDER}")
    return m, n


class _Model:
    """One form: its response from the parameter vector theta (logarithms of positive
    parameters; tf: coefficients in p = s / w, w the band's geometric middle in rad/s)."""

    def __init__(self, form, frequency_hz):
        self.form = form
        self.w = 2 * math.pi * math.sqrt(frequency_hz.min() * frequency_hz.max())
        if form == "rc":
            self.names, self.units = ["tau"], ["ms"]
        elif form in SECTIONS:
            self.names, self.units = ["f0", "Q"], ["Hz", ""]
        elif form.startswith("tf:"):
            self.m, self.n = _orders(form)
            powers = list(range(self.m, -1, -1)), list(range(self.n, 0, -1))
            self.powers = powers[0] + powers[1]
            self.names = [f"b_s{k}" for k in powers[0]] + [f"a_s{k}" for k in powers[1]]
            self.units = [f"s^{k}" if k else "" for k in self.powers]
        else:
            raise ToolError(f"bad form '{form}' ({FORMS})")

    def polynomials(self, theta, s):
        """(B, A) highest power first in the variable that s is to be given in."""
        if self.form == "rc":
            return [1.0], [math.exp(theta[0]) * 1e-3, 1.0]
        if self.form in SECTIONS:
            w0, q = 2 * math.pi * math.exp(theta[0]), math.exp(theta[1])
            return circuit._SECOND_ORDER[self.form](w0, q), [1.0, w0 / q, w0 * w0]
        return list(theta[:self.m + 1]), list(theta[self.m + 1:]) + [1.0]

    def response(self, theta, frequency_hz):
        s = 2j * math.pi * frequency_hz
        if self.form.startswith("tf:"):
            s = s / self.w
        b, a = self.polynomials(theta, s)
        return numpy.polyval(b, s) / numpy.polyval(a, s)

    def physical(self, theta):
        """The parameters in the circuit's units, and the Jacobian's diagonal d value / d theta."""
        if self.form.startswith("tf:"):
            factor = numpy.array([self.w ** -k for k in self.powers])
            return numpy.asarray(theta) * factor, factor
        values = numpy.exp(theta)
        return values, values

    def text(self, theta):
        values, _ = self.physical(theta)
        if self.form.startswith("tf:"):
            return circuit.element_text("tf", (values[:self.m + 1], list(values[self.m + 1:]) + [1.0]))
        return circuit.element_text(self.form, values)


def _crossing(frequency_hz, values, level):
    """The first frequency where values crosses level, on log frequency; None."""
    for i in range(len(values) - 1):
        a, b = values[i] - level, values[i + 1] - level
        if a == 0:
            return frequency_hz[i]
        if a * b < 0:
            t = a / (a - b)
            return math.exp((1 - t) * math.log(frequency_hz[i]) + t * math.log(frequency_hz[i + 1]))
    return None


def _starts(model, f, h):
    """Candidate starting vectors: the data's own estimates and a grid over the band."""
    gain_db, phase = 20 * numpy.log10(numpy.abs(h)), numpy.degrees(numpy.unwrap(numpy.angle(h)))
    # Beyond the band on a coarse grid; within it at every point and between every two
    # (a notch's phase steps by 180 deg between two points: f0 must start between them).
    grid = numpy.concatenate([numpy.geomspace(f.min() / GRID_MARGIN, f.max() * GRID_MARGIN, 30), f,
                              numpy.sqrt(f[1:] * f[:-1])])
    if model.form == "rc":
        corners = [_crossing(f, phase, -45.0), _crossing(f, gain_db, gain_db[0] - 3.0)]
        return [[math.log(1e3 / (2 * math.pi * c))] for c in [*corners, *grid] if c]
    if model.form in SECTIONS:
        level = {"lowpass2": -90.0, "highpass2": 90.0, "bandpass2": 0.0, "notch2": None}[model.form]
        f0s = [_crossing(f, phase, level) if level is not None else None,
               f[numpy.argmax(gain_db)] if model.form != "notch2" else f[numpy.argmin(gain_db)]]
        qs = list(numpy.geomspace(0.1, 100, 13)) + [max(10 ** (gain_db.max() / 20), 0.1)]
        return [[math.log(f0), math.log(q)] for f0 in [*f0s, *grid] if f0 for q in qs]
    return [_levy(model, f, h)]


def _levy(model, f, h):
    """Levy's linearised fit B - H A = 0 in p = s / w (A's constant term 1), weighted
    by 1 / |H A_previous| in Sanathanan and Koerner's passes; unstable roots of A
    reflected into the left half-plane."""
    p = 2j * math.pi * f / model.w
    m, n = model.m, model.n
    columns = numpy.hstack([p[:, None] ** numpy.arange(m, -1, -1), -h[:, None] * p[:, None] ** numpy.arange(n, 0, -1)])
    a_previous = numpy.ones(len(f), dtype=complex)
    theta = numpy.zeros(m + 1 + n)
    for _ in range(LEVY_PASSES):
        weight = 1 / numpy.maximum(numpy.abs(h * a_previous), 1e-300)
        rows = columns * weight[:, None]
        target = h * weight
        theta = numpy.linalg.lstsq(numpy.vstack([rows.real, rows.imag]),
                                   numpy.concatenate([target.real, target.imag]), rcond=None)[0]
        a_previous = numpy.polyval(list(theta[m + 1:]) + [1.0], p)
    roots = numpy.roots(list(theta[m + 1:]) + [1.0])
    if numpy.any(roots.real >= 0):
        roots = numpy.where(roots.real >= 0, -numpy.abs(roots.real) - 1e-3 * numpy.abs(roots) - 1e-9
                            + 1j * roots.imag, roots)
        a = numpy.real(numpy.poly(roots))
        a = a / a[-1]
        theta[m + 1:] = a[:-1]
        weight = 1 / numpy.maximum(numpy.abs(h * numpy.polyval(a, p)), 1e-300)
        rows = columns[:, :m + 1] * weight[:, None]
        target = h * numpy.polyval(a, p) * weight
        theta[:m + 1] = numpy.linalg.lstsq(numpy.vstack([rows.real, rows.imag]),
                                           numpy.concatenate([target.real, target.imag]), rcond=None)[0]
    return list(theta)


def fit_form(points, form):
    """The form fitted to the trusted points (points.ResponsePoints); a FitResult.
    ToolError on a form that is not one, or too few trusted points for its parameters."""
    # scipy only where a form is fitted: the other tools run without it.
    from scipy import optimize, stats
    f, h = points.frequency_hz, points.response
    gain_u = numpy.where(numpy.isfinite(points.gain_db_u95), points.gain_db_u95, numpy.inf)
    phase_u = numpy.where(points.phase_deg_u95 < 180, points.phase_deg_u95, numpy.inf)
    used = points.trusted & (numpy.isfinite(gain_u) | numpy.isfinite(phase_u)) & (numpy.abs(h) > 0)
    if not numpy.any(used):
        raise ToolError(f"fitting {form}: no trusted point with a bound")
    model = _Model(form, f[used])
    fu, hu = f[used], h[used]
    # A point's bound holds its gain and phase together: each part POINT_95 of its sigma.
    sigma_gain = numpy.maximum(gain_u[used], SMALLEST_BOUND) / POINT_95
    sigma_phase = numpy.maximum(phase_u[used], SMALLEST_BOUND) / POINT_95
    count = int(numpy.isfinite(sigma_gain).sum() + numpy.isfinite(sigma_phase).sum())
    parameters = len(model.names)
    if count <= parameters:
        raise ToolError(f"fitting {form}: {parameters} parameters need more than {parameters} bounded "
                        f"values; the trusted points give {count}")

    def parts(theta):
        with numpy.errstate(all="ignore"):
            ratio = model.response(theta, fu) / hu
            gain = 20 * numpy.log10(numpy.maximum(numpy.abs(ratio), 1e-300))
            phase = numpy.degrees(numpy.angle(ratio))
        return gain, phase

    def residuals(theta):
        gain, phase = parts(theta)
        r = numpy.concatenate([gain / sigma_gain, phase / sigma_phase])
        return numpy.nan_to_num(r, nan=1e12, posinf=1e12, neginf=-1e12)

    starts = _starts(model, fu, hu)
    start = min(starts, key=lambda theta: float(numpy.sum(residuals(theta) ** 2)))
    solution = optimize.least_squares(residuals, start, method="lm", x_scale="jac", xtol=1e-12, ftol=1e-12,
                                      max_nfev=2000 * parameters)
    theta = solution.x
    gain, phase = parts(theta)
    chi_square = float(numpy.sum(residuals(theta) ** 2))
    dof = count - parameters
    scale = max(chi_square / dof, 1.0)
    k = student_95(dof) if scale > 1 else NORMAL_95
    _, singular, vt = numpy.linalg.svd(solution.jac, full_matrices=False)
    determined = singular > RANK_TOLERANCE * singular.max()
    values, slope = model.physical(theta)
    result = []
    for i, (name, unit) in enumerate(zip(model.names, model.units)):
        if not numpy.all(determined):
            low, high = -numpy.inf, numpy.inf
        else:
            sigma = math.sqrt(scale * float(numpy.sum((vt[:, i] / singular) ** 2)))
            if form.startswith("tf:"):
                low, high = values[i] - k * sigma * slope[i], values[i] + k * sigma * slope[i]
            else:
                low, high = math.exp(theta[i] - k * sigma), math.exp(theta[i] + k * sigma)
        result.append(Parameter(name, unit, float(values[i]), float(low), float(high)))
    text, problem = model.text(theta), None
    try:
        fitted = circuit.response(circuit.parse(text), f)
    except ToolError as error:
        text, problem, fitted = None, str(error), model.response(theta, f)
    beyond = (numpy.abs(gain) > gain_u[used]) | (numpy.abs(phase) > phase_u[used])
    quantile = float(stats.chi2.ppf(0.95, dof))
    consistent = chi_square <= quantile
    message = _message(form, text, problem, int(used.sum()), chi_square, dof, quantile, consistent,
                       fu[beyond], numpy.all(determined))
    return FitResult(form, result, text, fitted, used, gain, phase, chi_square, dof, quantile, consistent,
                     scale, fu[beyond], message)


def _message(form, text, problem, points, chi_square, dof, quantile, consistent, beyond, determined):
    verdict = "explains" if consistent else "does not explain"
    lines = [f"{text or form} {verdict} the {points} trusted points: chi-square {chi_square:.4g} for {dof} "
             f"degrees of freedom (95 % quantile {quantile:.4g})"]
    if len(beyond):
        lines.append(f"{len(beyond)} points beyond their bounds, at " + ", ".join(f"{x:.6g}" for x in beyond) + " Hz")
    if not determined:
        lines.append("the points do not determine every parameter: no intervals")
    if problem:
        lines.append(f"the fit is no circuit the board takes: {problem}")
    return "; ".join(lines)
