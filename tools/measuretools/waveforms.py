"""What make-signal writes: the waveforms' values, the stepped sine's plan, and the
warnings on what a file would do to the circuit (a step against its rest, a swing
that the circuit's gain would take beyond the ADC's range).

Each function takes make-signal's parsed options (an argparse namespace).
"""

import math

import numpy

from . import circuit
from .board import ADC_REFERENCE_VOLTS, DAC_STEP_VOLTS, VALUES_PER_PERIOD, dac_volts, generate_interval_ms
from .board import sample_interval_ms
from .cli import ToolError, number_list
from .toneplan import Plan, lay_out_tones

# How many frequencies each shape takes: (least, most); most None = any number.
FREQUENCIES_TAKEN = {
    "sine": (1, 1), "square": (1, 1), "triangle": (1, 1), "sawtooth": (1, 1),
    "multitone": (1, None), "chirp": (2, 2),
    "step": (0, 0), "dc": (0, 0), "noise": (0, 0), "steps": (1, None),
}
SHAPES = tuple(FREQUENCIES_TAKEN)
# A stepped sine must leave this share of the record for the threads' drift, and
# give each tone at least this many samples and at most this share of the
# sampling rate (a hand-made plan may go nearer the sampler's limits than a sweep's).
DRIFT_MARGIN = 0.1
MIN_TONE_SAMPLES = 8
MAX_TONE_RATE = 0.45


def cycles_per_value(args):
    """The shape's frequencies in cycles per value, from --cycles or --frequency."""
    least, most = FREQUENCIES_TAKEN[args.shape]
    if args.cycles is not None and args.frequency is not None:
        raise ToolError("give either --cycles or --frequency, not both")
    if args.cycles is not None:
        # Above half a cycle per value the file cannot hold the tone: it would alias.
        given = number_list(args.cycles, "--cycles", 0.0, args.count / 2)
        per_value = [c / args.count for c in given]
    elif args.frequency is not None:
        if args.period is None:
            raise ToolError("--frequency needs --period: the generator holds each value period/1000 ms")
        hold_ms = generate_interval_ms(args.period)
        if hold_ms <= 0:
            raise ToolError(f"--frequency needs a period of at least {VALUES_PER_PERIOD} ms; "
                             f"at {args.period} ms the generator does not pause between values")
        given = number_list(args.frequency, "--frequency", 0.0, 1000.0 / (2 * hold_ms))
        per_value = [f * hold_ms / 1000.0 for f in given]
    elif least == 0:
        return []
    elif args.shape in ("multitone", "chirp"):
        raise ToolError(f"{args.shape} needs its frequencies: --cycles or --frequency")
    else:
        per_value = [1.0 / args.count]
        given = [1.0]
    if least == 0:
        raise ToolError(f"{args.shape} takes no frequency")
    if len(given) < least or (most is not None and len(given) > most):
        wanted = str(least) if least == most else f"at least {least}"
        raise ToolError(f"{args.shape} takes {wanted} frequenc{'y' if wanted == '1' else 'ies'}, "
                         f"got {len(given)}")
    return per_value


def compute_values(args):
    """The signal's voltages as floats, before formatting, and where the waveform would
    go on one value before its first and one after its last (what its own steps
    join there)."""
    # One value more at each end: the waveform's continuation.
    m = numpy.arange(-1, args.count + 1, dtype=float)
    per_value = cycles_per_value(args)
    phase = math.radians(args.phase)
    offset, amplitude = args.offset, args.amplitude
    shape = args.shape

    if args.at is not None and shape != "step":
        raise ToolError("--at applies to step only")
    if args.seed is not None and shape != "noise":
        raise ToolError("--seed applies to noise only")

    if shape == "sine":
        wave = numpy.sin(2 * math.pi * per_value[0] * m + phase)
    elif shape == "multitone":
        wave = sum(numpy.sin(2 * math.pi * c * m + phase) for c in per_value)
    elif shape in ("square", "triangle", "sawtooth"):
        # Position within each cycle, 0 <= p < 1, with the phase counted as for sine.
        p = numpy.mod(per_value[0] * m + phase / (2 * math.pi), 1.0)
        if shape == "square":
            wave = numpy.where(p < 0.5, 1.0, -1.0)
        elif shape == "triangle":
            wave = numpy.where(p < 0.25, 4 * p, numpy.where(p < 0.75, 2 - 4 * p, 4 * p - 4))
        else:
            wave = numpy.where(p < 0.5, 2 * p, 2 * p - 2)
    elif shape == "chirp":
        start, end = per_value
        # Instantaneous frequency start + (end - start) m / count: the phase is its sum.
        cycles = start * m + (end - start) * m * m / (2 * args.count)
        wave = numpy.sin(2 * math.pi * cycles + phase)
    elif shape == "step":
        at = args.count // 2 if args.at is None else args.at
        if not 0 <= at <= args.count:
            raise ToolError(f"--at {at} lies outside 0 .. {args.count}")
        wave = numpy.where(m < at, 0.0, 1.0)
    elif shape == "dc":
        wave = numpy.zeros(len(m))
    else:
        rng = numpy.random.default_rng(1 if args.seed is None else args.seed)
        # Noise goes on from its mean level.
        wave = numpy.concatenate([[0.0], rng.uniform(-1.0, 1.0, args.count), [0.0]])

    levels = offset + amplitude * wave
    values = levels[1:-1]
    if args.rest:
        values = numpy.concatenate([values, numpy.full(args.rest, args.rest_level)])
    return values, levels[0], levels[-1]


def rest_warnings(args, values, before, after):
    """Where the waveform meets the rest it appends with a step larger than its own
    step there (to where it would go on, before its first value or after its last):
    after its last value, and, the DAC resting there between runs, before its first.
    The circuit answers a step after the excitation, or starts a run still answering
    one, and an estimate that assumes the record begins and ends at rest is then wrong."""
    if not args.rest:
        return []
    first, last, before, after, level = dac_volts([values[0], values[args.count - 1], before, after,
                                                   args.rest_level])
    warnings = []
    if abs(level - last) > abs(after - last) + DAC_STEP_VOLTS:
        warnings.append(f"the waveform ends at {last:.3f} V and the rest after it lies at {level:.3f} V: a step "
                        f"of {level - last:+.3f} V, which the circuit answers in the record; "
                        f"--rest-level {after:.3f} rests where the waveform would go on")
    if abs(first - level) > abs(first - before) + DAC_STEP_VOLTS:
        warnings.append(f"the waveform starts at {first:.3f} V and the rest before it (between runs) lies at "
                        f"{level:.3f} V: every run after the first starts with a step of {first - level:+.3f} V "
                        "(the first run with one from the DAC's 0 V); --rest-level, or an --offset, "
                        "--amplitude and --phase that start where it rests, avoid it")
    return warnings


def range_warnings(args, values):
    """Where the excitation's swing times the circuit's peak gain (and its mean times
    the gain at DC) would leave the ADC's range: the response would be clipped. A
    bound from the gains alone: a transient can still overshoot it."""
    if args.model is None:
        return []
    sections = circuit.parse(args.model)
    played = dac_volts(values)
    rate_hz = 1000.0 / generate_interval_ms(args.period)
    grid = numpy.geomspace(1e-4 * rate_hz, rate_hz / 2, 4000)
    # The resonances themselves, however sharp.
    poles = [root for section in sections for root in numpy.roots(section.den)]
    grid = numpy.concatenate([grid, [abs(p.imag) / (2 * math.pi) for p in poles if 0 < abs(p.imag) / (2 * math.pi)
                                     < rate_hz / 2]])
    gains = numpy.abs(circuit.response(sections, grid))
    peak = int(numpy.argmax(gains))
    centre = float(circuit.response(sections, [0.0])[0].real * (played.max() + played.min()) / 2)
    half_swing = float(gains[peak] * (played.max() - played.min()) / 2)
    low, high = centre - half_swing, centre + half_swing
    if low >= 0.0 and high <= ADC_REFERENCE_VOLTS:
        return []
    return [f"through {args.model} (peak gain {gains[peak]:.3g} at {grid[peak]:.3g} Hz, {centre:.3f} V at DC) "
            f"the response may swing over {low:.2f} .. {high:.2f} V, beyond the ADC's 0 .. {ADC_REFERENCE_VOLTS:g} V: "
            "the conversions there would be clipped; a smaller --amplitude, or an --offset nearer the middle "
            "of the range, keeps it inside"]


def stepped_plan(args):
    """The tones, each a whole number of cycles in a whole number of values."""
    if args.period is None or args.samples is None:
        raise ToolError("steps needs --period and --samples: the plan must fit the sampler's record")
    hold_ms = generate_interval_ms(args.period)
    interval_ms = sample_interval_ms(args.period, args.samples)
    if hold_ms <= 0 or interval_ms <= 0:
        raise ToolError(f"steps needs a period of at least {VALUES_PER_PERIOD} ms and a sample interval "
                        "of at least 1 ms")
    if args.frequency is None:
        raise ToolError("steps needs its frequencies: --frequency F1,F2,... or FROM,TO with --steps N")
    limit = MAX_TONE_RATE * 1000.0 / interval_ms
    wanted = number_list(args.frequency, "--frequency", 0.0, limit)
    if any(f <= 0 for f in wanted):
        raise ToolError("--frequency: every tone must lie above 0 Hz")
    if args.steps is not None:
        if len(wanted) != 2:
            raise ToolError("--steps needs --frequency FROM,TO")
        wanted = (numpy.linspace(*wanted, args.steps) if args.linear
                  else numpy.geomspace(*wanted, args.steps)).tolist()
    tones = lay_out_tones(wanted, hold_ms, args.settle, args.tone_cycles)
    for tone in tones:
        samples = tone.measured * hold_ms / interval_ms
        if samples < MIN_TONE_SAMPLES:
            raise ToolError(f"tone {tone.number} at {tone.frequency_hz:.4g} Hz: {args.tone_cycles} cycles take only "
                            f"{samples:.3g} samples; give more --tone-cycles (at least {MIN_TONE_SAMPLES} samples)")
    plan = Plan(hold_ms, args.offset, args.amplitude, tones)
    plays, records = plan.values * hold_ms, args.samples * interval_ms
    if plays > (1 - DRIFT_MARGIN) * records:
        raise ToolError(f"the tones play {plays} ms, but the sampler records {records} ms and "
                        f"{100 * DRIFT_MARGIN:.0f} % of it must stay free for the threads' drift; "
                        "fewer tones, cycles or a longer period")
    return plan
