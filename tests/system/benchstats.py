"""Figures of the benchmarks (device sandbox and virtual device): every timed command leaves
"NAME START END" lines (nanoseconds of the kernel's clock), one per round; a figure is the
median of the rounds with their range and count, and a ratio is taken round by round (the two
sides of one round ran back to back, so they saw the same load) before its median."""
import statistics


def rounds(text: str, per: int = 1) -> dict[str, list[float]]:
    """Seconds of one run of each name, round by round (per: runs timed together)."""
    out: dict[str, list[float]] = {}
    for line in text.splitlines():
        name, t0, t1 = line.split()
        out.setdefault(name, []).append((int(t1) - int(t0)) / 1e9 / per)
    return out


def medians(runs: dict[str, list[float]]) -> dict[str, float]:
    return {name: statistics.median(v) for name, v in runs.items()}


def ratios(runs: dict[str, list[float]], ours: str, base: str) -> list[float]:
    return [a / b for a, b in zip(runs[ours], runs[base])]


def spread(values: list[float], unit: str = "", digits: int = 3) -> str:
    """'MEDIAN UNIT (LOW-HIGH, N rounds)'."""
    f = f"{{:.{digits}f}}"
    return (f"{f.format(statistics.median(values))}{unit} ({f.format(min(values))}-"
            f"{f.format(max(values))}, {len(values)} rounds)")
