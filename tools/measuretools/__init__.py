"""Code shared by measure's tools (make-signal, plot-results, measure-response).

cli         bad usage answered in one line, numeric options checked by range
files       inputs read within a bound, outputs written whole beside their target
board       what measure and the board do with numbers: intervals, DAC codes, ADC steps
results     measure's result files and the signal file, read as measure writes and reads them
trace       the per-call log of boardsim --log or boardtrace, split into runs
estimation  what the response estimators share: the estimate's form, H1, point flags, dB
sampleflags which samples are clipped, failed or disturbed
timeline    where a run's conversions and DAC writes happened: traced or nominal
checks      each run's checks: failed and clipped conversions, a residual not explained
uncertainty the 95 % bound of each point, from a fit's covariance and the runs' scatter
judging     which runs an estimate keeps (agreement, pauses in a trace), and how they agree
nominal     the response estimate with the timing assumed nominal
impulse     the DAC's held timeline and an impulse response fitted at true instants
traced      the response estimate at the true instants of a trace
stepped     the stepped-sine estimate, each tone fitted in its own window
circuit     the linear circuits of boardsim --circuit and their exact frequency response
plan        the stepped-sine plan that make-signal writes beside its signal file
sweep       measure-response's plan: the measurements that cover a band, and their levels
"""
