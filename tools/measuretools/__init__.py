"""Code shared by measure's tools (make-signal, plot-results, measure-response), in
layers that import downwards only (tests/tools/import_direction.py holds them):

files and formats
  cli, files    bad usage in one line; inputs read within a bound, outputs written whole
  board         what measure and the board do with numbers: intervals, DAC codes, ADC steps
  keyvalue      checked numbers in key=value text
  results       measure's result files, read as measure writes them
  signalfile    the signal file, written and read as the generator plays it
  toneplan      the stepped sine's plan beside its signal file, and the tones' layout
  trace         the per-call log of boardsim --log or boardtrace, split into runs, or followed
  bodetable     the Bode table, written and read
board and circuit models
  circuit       the linear circuits of boardsim --circuit and their exact response
  timeline      where a run's conversions and DAC writes happened; the record's axes
  rails, pauses the ADC's rails as a reading shows them; a thread's pauses
  scales        gain in dB, phase in unwrapped degrees
fits and bounds
  impulse       the DAC's held timeline and an impulse response fitted at true instants
  uncertainty   the 95 % bound of each point
  checks        each run's checks: failed and clipped conversions, a residual not explained
  judging       which runs an estimate keeps, and how they agree
  sampleflags   which samples lie at a rail, failed, or follow a pause
the verdict
  verdict       the one place where evidence becomes trust, and its table of reasons
estimators
  estimation    the estimate's form and H1
  stepped, broadband, nominal   the stepped sine, the estimate at a trace's instants, the nominal one
  model         a circuit's exact response beside an estimate
  estimator     one measurement's files read and checked, estimated, and as a table
  points, export, modelfit, margins, compare
                what a response's points tell further: as CSV, a circuit form fitted with
                its parameters' intervals, a loop's margins, two measurements compared
sweep and figures
  figures       every figure the tools draw
  analysis      --compare, --fit and --margins for both commands
  waveforms     make-signal's waveforms and warnings
  request, sweepplan, levels, session, progress, programs, planrecord, response,
  sweeprun, outputfolder
                measure-response: the request, the plan, the probe's levels, measure's
                runs and their progress, the joined response, the output folder
commands
  commands      each command's options, console lines and exit statuses; launch starts one
"""
