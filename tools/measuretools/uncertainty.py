"""The 95 % bound of each point of an estimate: from the covariance of a fit and
the scatter of the runs to gain (dB) and phase (degrees).

A point's response H is complex; its uncertainty is a 2 x 2 covariance of the
real and imaginary parts. Its radial part (along H) bounds the gain, its
tangential part the phase. Two covariances are weighed: what the fits' residuals
say (the conversions' noise, at least the ADC's quantisation, through the
excitation's level at that frequency) and, with several runs, what their
scatter about the combined response says (a standard error of the mean, with
Student's t for few runs). Where the scatter exceeds what the fits say by more
than chance, the runs differ by more than their noise and the scatter's bound
counts; otherwise the fits', per direction.

Readings that no noise dithers (a quiet circuit, a simulated board without
noise) carry the quantiser's error as it stands: the same in every run that
replays the signal at the same instants, constant over a rest, and following
the signal where it moves slowly. That error neither averages over the runs
nor over the samples as noise does; quantisation_errors rebuilds it from the
fitted record, at offsets spread over one ADC step, and h1_bounds bounds the
estimate by what those errors make of it.
"""

import numpy

from .board import ADC_STEP_VOLTS, ADC_STEPS

# Two-sided 95 %: the normal quantile, and Student's t for 1 .. 9 degrees of freedom.
NORMAL_95 = 1.959964
STUDENT_95 = (12.706205, 4.302653, 3.182446, 2.776445, 2.570582, 2.446912, 2.364624, 2.306004, 2.262157)
# A point's bound holds its gain and its phase together 95 % of the time: the noise's
# radial and tangential parts, independent, each at sqrt(0.95) = 97.47 % two-sided (each at
# 95 % they would hold together for 90.25 %). The normal quantile there, and Student's t
# for 1 .. 20 degrees of freedom.
POINT_95 = 2.236477
STUDENT_POINT_95 = (25.12914, 6.164414, 4.15645, 3.481365, 3.152047, 2.958853, 2.832355, 2.743279, 2.677234,
                    2.626343, 2.585945, 2.553108, 2.525894, 2.502978, 2.483417, 2.466525, 2.451793, 2.438832,
                    2.42734, 2.417082)
# The runs' scatter counts where it exceeds what the fits say by more than
# chance at 95 %: chi-square(k) / k for k = 1 .. 9 degrees of freedom (the fits'
# variance resting on far more).
SCATTER_95 = (3.841459, 2.995732, 2.604909, 2.372141, 2.214050, 2.098774, 2.009875, 1.938415, 1.879886)
# The ADC's quantisation alone: a conversion's error is at least this variance (V^2).
QUANTISATION_VARIANCE = ADC_STEP_VOLTS ** 2 / 12
# Readings are dithered by noise of at least this many ADC steps (rms, the white
# part of a fit's residual); below it the quantiser's error is not noise. It is
# rebuilt at this many offsets spread evenly over one step (where the true level
# lies within its step is not known, and is the same in every run).
DITHERED_STEPS = 1.0
QUANTISATION_OFFSETS = 64
# What the impulse fit's knots cannot represent is bounded by this many times the
# difference between the fits on the usual and on the shifted knots (each misses
# it, by about as much, but not in the same way).
MODEL_ERROR_FACTOR = 1.0
# Trusted means within this with 95 % confidence, and more: the bounds with their
# chance part (noise, the runs' scatter) taken at 99.9 % (TRUST_WIDENING times the
# 95 % one) must lie within it, so that of the thousands of points a sweep trusts
# hardly one lies beyond it by chance (at 95 % one in twenty of those whose bound
# only just holds would).
TRUSTED_GAIN_DB = 1.0
TRUSTED_PHASE_DEG = 10.0
TRUST_WIDENING = 3.290527 / POINT_95


def _student(dof, table, z):
    """Student's t quantile for dof degrees of freedom from its table (inf below 1);
    beyond the table, its Cornish-Fisher expansion about the normal quantile z (within
    2e-4 from 10 on, 3e-5 from 20 on)."""
    if dof < 1:
        return numpy.inf
    if dof <= len(table):
        return table[int(dof) - 1]
    return (z + (z ** 3 + z) / (4 * dof) + (5 * z ** 5 + 16 * z ** 3 + 3 * z) / (96 * dof ** 2)
            + (3 * z ** 7 + 19 * z ** 5 + 17 * z ** 3 - 15 * z) / (384 * dof ** 3))


def student_95(dof):
    """Student's t two-sided 95 % quantile for dof degrees of freedom (inf below 1)."""
    return _student(dof, STUDENT_95, NORMAL_95)


def student_point_95(dof):
    """Student's t at POINT_95's level for dof degrees of freedom (inf below 1): one part of
    a point's bound from the runs' scatter."""
    return _student(dof, STUDENT_POINT_95, POINT_95)


def scatter_95(dof):
    """chi-square(dof) / dof at 95 % (inf below 1 degree of freedom); beyond the
    table, by the Wilson-Hilferty approximation."""
    if dof < 1:
        return numpy.inf
    if dof <= len(SCATTER_95):
        return SCATTER_95[int(dof) - 1]
    a = 2 / (9 * dof)
    return (1 - a + 1.644854 * numpy.sqrt(a)) ** 3


def isotropic(variance):
    """Per point the covariance of a complex error whose parts each have variance."""
    variance = numpy.asarray(variance, dtype=float)
    covariance = numpy.zeros(variance.shape + (2, 2))
    covariance[..., 0, 0] = covariance[..., 1, 1] = variance
    return covariance


def scaled(covariance, factor):
    """The covariance of factor x Z for the covariance of Z (per point; factor complex)."""
    factor = numpy.asarray(factor, dtype=complex)
    rotation = numpy.zeros(factor.shape + (2, 2))
    rotation[..., 0, 0] = rotation[..., 1, 1] = factor.real
    rotation[..., 0, 1] = -factor.imag
    rotation[..., 1, 0] = factor.imag
    return rotation @ covariance @ numpy.swapaxes(rotation, -1, -2)


def scatter_covariance(per_run, weights, response):
    """With the combined response sum_r w_r H_r: the covariance of that mean from
    the runs' scatter about it (per_run [run, point]; a run of weight 0 does not
    count), and its degrees of freedom per point."""
    runs = numpy.count_nonzero(weights > 0, axis=0)
    deviation = numpy.where(weights > 0, per_run - response[None, :], 0)
    parts = numpy.stack([deviation.real, deviation.imag], axis=-1)
    outer = parts[..., :, None] * parts[..., None, :]
    factor = numpy.where(runs >= 2, runs / numpy.maximum(runs - 1, 1), 0.0)
    covariance = (weights[..., None, None] ** 2 * outer).sum(axis=0) * factor[:, None, None]
    return covariance, runs - 1


def white_sigma(residual):
    """The white part of a residual (V rms): from its sample-to-sample differences,
    which a slow structure (a misfit, the quantiser's error of a slow signal) hardly
    moves."""
    residual = numpy.asarray(residual, dtype=float)
    return float(numpy.sqrt(numpy.mean(numpy.diff(residual) ** 2) / 2)) if len(residual) >= 2 else 0.0


def dithered(fit):
    """Whether noise of DITHERED_STEPS or more dithers the readings the fit used."""
    return white_sigma(fit.residual[fit.use]) >= DITHERED_STEPS * ADC_STEP_VOLTS


def quantisation_errors(fit):
    """Where the readings are not dithered: the quantiser's error of each conversion
    ([conversion, offset], V) were the input the fit's value there, moved by each
    of QUANTISATION_OFFSETS offsets over one ADC step, as the ADC reads it (the
    code below the input, held at the range's ends). None where they are dithered
    (their error is then noise, independent from run to run and sample to sample,
    and the fits' variance holds it). The fitted record is not the input: its
    own error, a fraction of a step, scatters the quantiser's error of a smooth
    input over the samples, so these errors show what the runs share rather than
    the whole of a run's (which the fits' variance bounds, at least the
    quantisation's)."""
    if dithered(fit):
        return None
    shifts = (numpy.arange(QUANTISATION_OFFSETS) + 0.5) / QUANTISATION_OFFSETS * ADC_STEP_VOLTS
    level = fit.fitted[:, None] + shifts[None, :]
    codes = numpy.clip(numpy.floor(level / ADC_STEP_VOLTS), 0, ADC_STEPS - 1)
    return codes * ADC_STEP_VOLTS - level


def second_moment(errors):
    """Per point the 2 x 2 mean outer product of complex errors [point, offset]
    about 0: a bias the offsets share counts."""
    parts = numpy.stack([errors.real, errors.imag], axis=-1)
    return numpy.einsum("pki,pkj->pij", parts, parts) / max(errors.shape[-1], 1)


def shared_quantisation(weights, quantisation, covariance):
    """What the runs' quantiser's errors share, as H1 combines them ([point, 2, 2]):
    the cross terms between runs that the fits' variance, independent from run to
    run, leaves out. Each pair of runs shares the correlation of their errors over
    the offsets of their fits' covariances (which hold at least the quantisation's),
    or, in a direction where that is more, what their errors themselves share."""
    runs = len(weights)
    by_fits = numpy.zeros(covariance.shape[1:])
    for r in range(runs):
        for s in range(runs):
            if r == s:
                continue
            a, b = quantisation[r], quantisation[s]
            scale = numpy.sqrt(numpy.sum(numpy.abs(a) ** 2, axis=-1) * numpy.sum(numpy.abs(b) ** 2, axis=-1))
            with numpy.errstate(divide="ignore", invalid="ignore"):
                rho = numpy.where(scale > 0, numpy.sum(a * b.conj(), axis=-1).real / scale, 0.0)
            pair = numpy.where(weights[r] * weights[s] > 0, weights[r] * weights[s] * rho, 0.0)
            by_fits = by_fits + pair[:, None, None] * (covariance[r] + covariance[s]) / 2
    combined = second_moment((weights[..., None] * quantisation).sum(axis=0))
    alone = sum(w[:, None, None] ** 2 * second_moment(q) for w, q in zip(weights, quantisation))
    # The fits' share, and beyond it in any direction what the errors share.
    return _positive(by_fits) + _positive(combined - alone - _positive(by_fits))


def _positive(covariance):
    """The positive part of symmetric 2 x 2 matrices ([point, 2, 2])."""
    values, vectors = numpy.linalg.eigh(covariance)
    return numpy.einsum("pij,pj,pkj->pik", vectors, numpy.maximum(values, 0.0), vectors)


def h1_bounds(x, per_run, covariance, response, phase_sigma_rad=None, systematic=None, model_error=None,
              outright=None, quantisation=None):
    """The 95 % bounds of an H1 combination of runs (x: [run, point] excitations,
    per_run: each run's response, covariance: its [run, point, 2, 2]): the runs'
    covariances weighted as H1 weighs them (|X_r|^2), and their scatter about the
    combined response; systematic ([point, 2, 2]) is shared by every run and
    adds to the fits' part whole. model_error ([run, point], >= 0): a bound on each
    run's error of its model (not noise, so the runs' scatter does not show it), H1
    weighted and added to the bound whatever the noise's part is. outright ([point],
    |response| units): an error shared by every run and bounded as it stands,
    added so too. quantisation ([run, point, offset], response units, or None):
    what each run's quantiser's error makes of its response at each offset of
    quantisation_errors (0 for a run whose readings are dithered): the offset is
    one for every run, so what the runs' errors share does not average away
    (shared_quantisation, the Bounds' shared part)."""
    power = numpy.abs(x) ** 2
    weights = power / numpy.maximum(power.sum(axis=0), numpy.finfo(float).tiny)
    fit = (weights[..., None, None] ** 2 * numpy.where(weights[..., None, None] > 0, covariance, 0)).sum(axis=0)
    if systematic is not None:
        fit = fit + systematic
    shared = None if quantisation is None else shared_quantisation(
        weights, quantisation, numpy.where(numpy.isfinite(covariance), covariance, 0.0))
    scatter, dof = scatter_covariance(per_run, weights, response)
    model = None if model_error is None else numpy.abs((weights * model_error).sum(axis=0))
    if outright is not None:
        model = numpy.abs(outright) if model is None else numpy.hypot(model, outright)
    return Bounds(response, fit, scatter, dof, phase_sigma_rad, model, shared)


def _along(covariance, direction):
    """The variance of the projection onto the unit vectors direction ([point, 2])."""
    return numpy.einsum("pi,pij,pj->p", direction, covariance, direction)


class Bounds:
    """Per point the 95 % bounds and what they rest on: the true gain and phase lie within
    both together at 95 % (each noise part at POINT_95).

    gain_db, phase_deg  half-widths (dB, degrees); inf / 180 where the response
                        may be 0 (the bound reaches the origin)
    relative            the radial bound over |H|: 1 or more where the point is
                        only an upper bound

    model (per point, |response| units) is an error of the model bounded outright:
    it adds to the noise's 95 % bound in quadrature, along and across H alike.
    shared ([point, 2, 2]) is a covariance of an error every run shares: it adds
    to the fits' part, but the runs' scatter, which cannot show it, is weighed
    against the fits' part without it, and where the scatter counts, adds to it.
    """

    def __init__(self, response, fit_covariance, scatter=None, scatter_dof=0, phase_sigma_rad=None, model=None,
                 shared=None):
        response = numpy.asarray(response, dtype=complex)
        magnitude = numpy.abs(response)
        angle = numpy.angle(response)
        radial = numpy.stack([numpy.cos(angle), numpy.sin(angle)], axis=-1)
        tangential = numpy.stack([-numpy.sin(angle), numpy.cos(angle)], axis=-1)
        radius = POINT_95 * numpy.sqrt(numpy.maximum(_along(fit_covariance, radial), 0))
        turn = _along(fit_covariance, tangential)
        if phase_sigma_rad is not None:
            turn = turn + (magnitude * phase_sigma_rad) ** 2
        across = POINT_95 * numpy.sqrt(numpy.maximum(turn, 0))
        if scatter is not None:
            dof = numpy.broadcast_to(scatter_dof, magnitude.shape)
            t = numpy.array([student_point_95(d) if d >= 1 else 0.0 for d in dof])
            counts = dof >= 1
            bar = numpy.array([scatter_95(d) if d >= 1 else 0.0 for d in dof])
            fitted = (radius / POINT_95) ** 2, (across / POINT_95) ** 2
            spread = numpy.maximum(_along(scatter, radial), 0), numpy.maximum(_along(scatter, tangential), 0)
            radius = numpy.where(counts & (spread[0] > bar * fitted[0]), t * numpy.sqrt(spread[0]), radius)
            across = numpy.where(counts & (spread[1] > bar * fitted[1]), t * numpy.sqrt(spread[1]), across)
        model = numpy.zeros(magnitude.shape) if model is None else model
        steady_radius, steady_across = model, model
        if shared is not None:
            shared_radius = POINT_95 * numpy.sqrt(numpy.maximum(_along(shared, radial), 0))
            shared_across = POINT_95 * numpy.sqrt(numpy.maximum(_along(shared, tangential), 0))
            radius, across = numpy.hypot(radius, shared_radius), numpy.hypot(across, shared_across)
            steady_radius, steady_across = numpy.hypot(model, shared_radius), numpy.hypot(model, shared_across)
        self.relative, sideways = _over(magnitude, numpy.hypot(radius, model), numpy.hypot(across, model))
        self.gain_db, self.phase_deg = _in_db_and_degrees(self.relative, sideways)
        # What more runs would not narrow: the model's part and what every run shares.
        self.steady_gain_db, self.steady_phase_deg = _in_db_and_degrees(*_over(magnitude, steady_radius,
                                                                               steady_across))
        # The chance part widened to 99.9 %; the model's part is bounded as it stands.
        self._widened = _over(magnitude, numpy.hypot(TRUST_WIDENING * radius, model),
                              numpy.hypot(TRUST_WIDENING * across, model))

    @property
    def tight(self):
        """Points within TRUSTED_GAIN_DB and TRUSTED_PHASE_DEG with the chance part
        of their bounds widened by TRUST_WIDENING."""
        gain_db, phase_deg = _in_db_and_degrees(*self._widened)
        return (gain_db < TRUSTED_GAIN_DB) & (phase_deg < TRUSTED_PHASE_DEG)


def _over(magnitude, radius, across):
    """The radial and tangential bounds over |H| (inf where H is 0)."""
    with numpy.errstate(divide="ignore", invalid="ignore"):
        return (numpy.where(magnitude > 0, radius / magnitude, numpy.inf),
                numpy.where(magnitude > 0, across / magnitude, numpy.inf))


def _in_db_and_degrees(relative, sideways):
    """A radial and a tangential bound over |H| as a gain bound (dB: the larger
    side of the interval, |H| (1 - relative) below) and a phase bound (degrees);
    inf and 180 where the bound reaches the origin."""
    reaches = relative >= 1
    gain_db = numpy.where(reaches, numpy.inf, -20 * numpy.log10(1 - numpy.minimum(relative, 0.999999)))
    phase_deg = numpy.where(reaches | (sideways >= 1), 180.0, numpy.degrees(numpy.arcsin(numpy.minimum(sideways, 1))))
    return gain_db, phase_deg
