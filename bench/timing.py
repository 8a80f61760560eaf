"""How the benchmarks measure: candidates in turns, medians, ratios of one run.

The machines are noisy. Every candidate is measured once per round, the
candidates one after the other within the round, so that drift in the
machine's speed hits all of them alike; a candidate's figure is the median
of its rounds, and a ratio compares figures of the same run.

    times = compare({"native": timed("f(x)", 10_000, f=native, x=1),
                     "python": timed("f(x)", 10_000, f=twin, x=1)}, rounds=7)
    speed_up = times["python"] / times["native"]
"""

import statistics
import timeit


def timed(stmt, number, /, **names):
    """A sampler: the seconds per execution of `stmt` over `number`
    executions. A string `stmt` is compiled into timeit's loop with `names`
    as its globals (a literal call then costs what it costs in application
    code); a callable is called without arguments."""
    timer = timeit.Timer(stmt, globals=names)

    def sample():
        return timer.timeit(number) / number

    return sample


def compare(samplers, rounds, on_sample=None):
    """Calls each sampler (name -> function giving one measurement: a time
    per call, a rate...) once per round, in turns, for `rounds` rounds.
    `on_sample(round, name, value)` is told each measurement as it is made.
    Returns name -> median of its measurements."""
    samples = {name: [] for name in samplers}
    for round_no in range(rounds):
        for name, sample in samplers.items():
            value = sample()
            samples[name].append(value)
            if on_sample is not None:
                on_sample(round_no, name, value)
    return {name: statistics.median(values) for name, values in samples.items()}
