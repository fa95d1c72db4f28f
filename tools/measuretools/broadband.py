"""The traced estimator: the response at the true instants of a trace.

Per run, the DAC timeline's exact transform X over the run's own window, and the
response of the impulse response fitted to the run's conversions at their
instants, on one frequency axis; the runs are judged by their timing and their
agreement and combined by H1.
"""

from dataclasses import dataclass

import numpy

from .board import ADC_STEP_VOLTS
from .estimation import ENERGY_FLOOR_VOLTS, Estimate, combine_h1, nothing_estimated, run_spread
from .checks import apply_checks, check_run
from .verdict import QUANTISATION_STEPS, EstimateEvidence
from .impulse import held_transform
from .timeline import trace_timelines
from .judging import RunJudgement, describe_runs, judge_agreement, judge_timing, keep_disturbed
from .uncertainty import MODEL_ERROR_FACTOR, QUANTISATION_VARIANCE, h1_bounds, quantisation_errors


# The fitted points' frequencies: up to this share of the N/2 a uniform record
# holds.
FITTED_SHARE = 0.9


def fitted_harmonics(count):
    return max(1, min((count - 1) // 2, int(FITTED_SHARE * count / 2)))


def trace_estimate(table, trace_runs, level_db, sample_ms, hold_ms, early=None):
    """The response at the true instants of the trace.

    Per run: the DAC timeline's exact transform X over the run's own window from
    its first conversion, and the response H_r of the impulse response fitted to
    its conversions at their instants, on the common frequency axis k / T (T the
    median of the runs' true record lengths); the kept runs combined by H1 of X
    and H_r X, whose coherence is then the runs' agreement. early: the
    checks.EarlyChecks of runs checked ahead.
    """
    count = table.shape[1]
    judgement = RunJudgement(len(trace_runs))
    timing_lines = judge_timing(trace_runs, judgement, sample_ms, hold_ms)
    windows = []
    for run in trace_runs:
        u = run.sample_times - run.sample_times[0]
        windows.append(u[-1] * count / (count - 1) if count > 1 else 0.0)
    disturbed = keep_disturbed(judgement)
    kept = judgement.kept or list(range(1, len(trace_runs) + 1))
    period = float(numpy.median([windows[r - 1] for r in kept]))
    frequencies = numpy.arange(fitted_harmonics(count) + 1) / period
    check = check_run if early is None else early.check_run
    checks = [check(run.number, timeline, record, run.codes)
              for run, timeline, record in zip(trace_runs, trace_timelines(trace_runs), table)]
    problems, check_lines = apply_checks(judgement, checks)
    if not judgement.kept:
        return nothing_estimated("trace", _trace_notes(judgement, disturbed) + check_lines)
    transforms = _trace_transforms(trace_runs, checks, windows, frequencies)
    x, y, residuals = transforms.x, transforms.y, transforms.residuals
    covariance, model_error, quantisation = transforms.covariance, transforms.model_error, transforms.quantisation
    step_mv = 1000 * ADC_STEP_VOLTS
    timing_lines = [f"{line}; the fit leaves {1000 * residual:.3g} mV rms (ADC step {step_mv:.3g} mV)"
                    for line, residual in zip(timing_lines, residuals)]
    # Excited points: within level_db of the strongest above DC, as for the nominal bins.
    strength = numpy.abs(x).mean(axis=0) / period
    above = strength[1:]
    if not len(above) or above.max() < ENERGY_FLOOR_VOLTS:
        return None
    points = numpy.nonzero((strength >= max(above.max() * 10 ** (level_db / 20), ENERGY_FLOOR_VOLTS))
                           & (numpy.arange(len(strength)) > 0))[0]
    x, y, covariance, model_error = x[:, points], y[:, points], covariance[:, points], model_error[:, points]
    quantisation = None if quantisation is None else quantisation[:, points]
    per_run = y / numpy.where(x == 0, 1, x)
    level = 2 * numpy.abs(y).mean(axis=0) / period
    judge_agreement(judgement, per_run, level >= QUANTISATION_STEPS * ADC_STEP_VOLTS)
    kept = [r - 1 for r in judgement.kept] or list(range(len(trace_runs)))
    response, coherence = combine_h1(x[kept], y[kept])
    bounds = h1_bounds(x[kept], per_run[kept], covariance[kept], response,
                       2 * numpy.pi * frequencies[points] * relative_time_sigma(trace_runs),
                       model_error=MODEL_ERROR_FACTOR * model_error[kept],
                       quantisation=None if quantisation is None else quantisation[kept])
    whole = EstimateEvidence(problems, len(judgement.kept), judgement.agree)
    estimate = Estimate("trace", frequencies[points], response, points, coherence,
                        run_spread(x[kept], y[kept], response), level,
                        _trace_notes(judgement, disturbed) + check_lines, whole, bounds, runs=len(kept))
    estimate.details = timing_lines
    return estimate


# A write and a conversion each lie anywhere in their logged time step (the
# trace's resolution, whole microseconds where it does not say), so the time
# between them is uncertain by the step over sqrt(6) (s rms).
COARSEST_RESOLUTION_S = 1e-6


def relative_time_sigma(trace_runs):
    """The rms uncertainty (s, the circuit's time) of the time between a write and a conversion."""
    scale = trace_runs[0].time_scale if trace_runs else None
    resolution = COARSEST_RESOLUTION_S if scale is None else scale.resolution * (scale.factor or 1.0)
    return resolution / numpy.sqrt(6)


@dataclass
class TraceTransforms:
    """Per run (rows) and frequency: the DAC timeline's exact transform x over the
    run's window from its first conversion, and y = H_r x with H_r the response
    its check fitted to its good conversions at their instants; each run's fit
    residual (V rms), the covariance of each H_r ([run, frequency, 2, 2]) and a
    bound on its model's error (ImpulseFit.model_error, [run, frequency]); where
    some run's readings are not dithered, what the quantiser's error makes of each
    H_r ([run, frequency, offset], uncertainty.quantisation_errors; 0 for a
    dithered run)."""
    x: numpy.ndarray
    y: numpy.ndarray
    residuals: list
    covariance: numpy.ndarray
    model_error: numpy.ndarray
    quantisation: numpy.ndarray = None


def _trace_transforms(trace_runs, checks, windows, frequencies):
    """The TraceTransforms of the runs at these frequencies."""
    x = numpy.zeros((len(trace_runs), len(frequencies)), dtype=complex)
    y = numpy.zeros_like(x)
    covariance = numpy.zeros((len(trace_runs), len(frequencies), 2, 2))
    covariance[..., 0, 0] = covariance[..., 1, 1] = numpy.inf
    model_error = numpy.zeros(x.shape)
    quantisation = None
    residuals = []
    above_dc = frequencies > 0
    for index, (run, check) in enumerate(zip(trace_runs, checks)):
        origin = run.sample_times[0]
        x[index] = held_transform(run.write_times - origin, run.write_volts, run.initial_volts, windows[index],
                                  frequencies)
        fit = check.fit
        if fit is None:
            residuals.append(float("nan"))  # nothing played: X and Y stay 0
            continue
        y[index, above_dc] = fit.response(frequencies[above_dc]) * x[index, above_dc]
        variance = fit.noise_variance(QUANTISATION_VARIANCE)
        errors = quantisation_errors(fit)
        covariance[index, above_dc] = fit.response_covariance(frequencies[above_dc], variance)
        model_error[index, above_dc] = fit.model_error(frequencies[above_dc], variance)
        if errors is not None:
            if quantisation is None:
                quantisation = numpy.zeros(x.shape + (errors.shape[1],), dtype=complex)
            mapping = fit.response_map(frequencies[above_dc]) @ fit.coefficient_map()
            quantisation[index, above_dc] = mapping @ errors
        residuals.append(fit.residual_rms)
    return TraceTransforms(x, y, residuals, covariance, model_error, quantisation)


def _trace_notes(judgement, disturbed):
    notes = ["estimated at the true instants of the trace: the DAC timeline's exact transform, "
             "an impulse response fitted to the conversions at their times, runs combined by H1"]
    return notes + disturbed + describe_runs(judgement)
