#!/usr/bin/env python3
"""The benchmark's report: reads the raw figures that scripts/bench wrote into its work folder,
prints the table and the targets (PASS/MISS) and writes docs/performance.md.

Usage: bench_report.py [--scale-only] WORK DOC

WORK holds rows.txt (the measured commands: ID, job, exit status, command), results.txt
("ID MEASURE VALUE" lines), facts.txt ("KEY=VALUE" lines), failures.txt (one a line), timed.txt
(ID and the timed mount command) and hyperfine's JSON exports. Exit status: 0, or 1 when
failures.txt lists a failure (the report is written all the same).

The scaling figures come from scale.txt ("calls OTHERS COUNT", "batch WAY SECONDS FAILED") and
the exports scale-OTHERS.ROUND.json. With --scale-only the run measured them alone: only their
section of DOC is written again, the rest of DOC kept.

Standard library only: it runs with Debian 12's python3.
"""

import json
import statistics
import sys
from pathlib import Path

JOB_TITLES = {
    "pi": "Pi image (MBR)",
    "gpt128": "GPT, 128 entries",
    "gpt65535": "GPT, {array_entries} entries (8 MiB array)",
    "floor": "floor of a process",
    "mount": "mount both partitions",
    "mount{others}": "mount both, {others} other loop devices bound",
}
INSPECTION_JOBS = ("pi", "gpt128", "gpt65535", "floor")
# What the table shows for a row of several commands.
ROW_LABELS = {
    "hand": "mount -o loop,offset=... by hand, both partitions (2 commands)",
    "floor": "floor of the job: bench_floor, types known (LOOP_CONFIGURE, mount)",
}
# Mounting and unmounting both partitions: kelvane's median wall time at most these times the
# other way's.
MOUNT_GOALS = (("hand", 0.6, "the two mount -o loop commands'"),
               ("floor", 1.1, "the floor's"))
# What kelvane's system calls may grow by for each other loop device bound.
CALLS_PER_OTHER = 8
# Scaling: kelvane's batch of N images at once at most this times the peers' batch; its growth
# per 100 other loop devices at most this times theirs; against the floor, at most this, idle
# and with the most other devices.
BATCH_GOAL = 0.6
GROWTH_GOAL = 0.25
FLOOR_GOAL = 1.1
SCALE_TITLE = "## Many loop devices, many images"
HEADER = ["job", "command", "instructions", "x kelvane", "system calls", "x kelvane",
          "wall median", "x kelvane", "peak RSS (KiB)"]


class Run:
    """The raw figures of one run of scripts/bench."""

    def __init__(self, work):
        work = Path(work)
        self.work = work
        self.rows = {}  # ID -> {"job", "status", "commands"}, in the order of rows.txt
        for line in (work / "rows.txt").read_text().splitlines():
            if not line.strip():
                continue
            row_id, job, status, command = line.split(None, 3)
            row = self.rows.setdefault(row_id, {"job": job, "status": status, "commands": []})
            row["commands"].append(command)
        self.facts = dict(line.split("=", 1)
                          for line in (work / "facts.txt").read_text().splitlines() if "=" in line)
        self.failures = [line for line in (work / "failures.txt").read_text().splitlines() if line]
        self.timed = [line.split(" ", 1) for line in (work / "timed.txt").read_text().splitlines()
                      if line]
        # A row of several commands: instructions and system calls add up, peak memory is the
        # largest.
        self.ir, self.calls, self.rss, self.wrong = {}, {}, {}, set()
        for line in (work / "results.txt").read_text().splitlines():
            fields = line.split()
            if len(fields) != 3:
                continue  # a measure that gave no figure
            row_id, measure, value = fields
            if measure == "wrong_answer":
                self.wrong.add(row_id)
            elif measure == "instructions":
                self.ir[row_id] = self.ir.get(row_id, 0) + int(value)
            elif measure == "syscalls":
                self.calls[row_id] = self.calls.get(row_id, 0) + int(value)
            elif measure == "peak_kib":
                self.rss[row_id] = max(self.rss.get(row_id, 0), int(value))
        # The median of every timed run of a command, over all the exports that have it: the
        # mount rows are timed in rounds, one export each.
        times = {}
        for path in [work / "hyperfine-inspection.json", *sorted(work.glob("hyperfine-mount*.json"))]:
            if path.exists() and path.stat().st_size > 0:
                for result in json.loads(path.read_text())["results"]:
                    times.setdefault(result["command"], []).extend(result["times"])  # -n name
        self.wall = {command: statistics.median(runs) for command, runs in times.items() if runs}
        # The mount rows' rounds: each round's median of each command, so that two ways can be
        # compared round by round, in the same minute of the machine's load.
        self.rounds = []
        for path in sorted(work.glob("hyperfine-mount*.json")):
            if path.exists() and path.stat().st_size > 0:
                self.rounds.append({result["command"]: statistics.median(result["times"])
                                    for result in json.loads(path.read_text())["results"]
                                    if result["times"]})
        self.array_entries = int(self.facts["array_entries"])
        self.array_bytes = self.array_entries * 128
        self.mount_skip = self.facts.get("mount_skip", "")
        self.others = int(self.facts.get("others") or 0)
        self.mount_jobs = ["mount"] + ([f"mount{self.others}"] if self.others else [])

    def jobs(self):
        return [job.format(others=self.others) for job in JOB_TITLES
                if "{others}" not in job or self.others]

    def paired_ratio(self, a, b):
        """The median over the rounds that timed both of a's median over b's: the machine's
        speed drifts between rounds, and both ways of one round met the same."""
        ratios = [r[a] / r[b] for r in self.rounds if a in r and b in r and r[b] > 0]
        return statistics.median(ratios) if ratios else None

    def title(self, job):
        key = "mount{others}" if job != "mount" and job.startswith("mount") else job
        return JOB_TITLES[key].format(array_entries=self.array_entries, others=self.others)

    def read_rate(self):
        """GB/s of reading and checking the largest array, as printed; None when not measured."""
        big, small = self.wall.get("gpt65535.kelvane"), self.wall.get("pi.kelvane")
        if big is None or small is None:
            return None
        if big - small <= 0:
            return "inf"
        return f"{self.array_bytes / (big - small) / 1e9:.2f}"

    def preload_cost(self):
        if "preload" in self.ir and "floor.true" in self.ir:
            return self.ir["preload"] - self.ir["floor.true"]
        return None


class Scale:
    """The scaling figures of a run: None when it measured none."""

    def __init__(self, work, facts):
        work = Path(work)
        self.others = [int(n) for n in facts.get("scale_others", "").split()]
        self.images = int(facts.get("scale_images") or 0)
        self.calls, self.batches, self.failed = {}, {}, {}
        path = work / "scale.txt"
        lines = path.read_text().splitlines() if path.exists() else []
        for line in lines:
            fields = line.split()
            if len(fields) == 3 and fields[0] == "calls":
                self.calls[int(fields[1])] = int(fields[2])
            elif len(fields) == 4 and fields[0] == "batch":
                self.batches.setdefault(fields[1], []).append(float(fields[2]))
                self.failed[fields[1]] = self.failed.get(fields[1], 0) + int(fields[3])
        # Every timed run of each way for each count, and each round's medians.
        self.times, self.rounds = {}, {}
        for path in sorted(work.glob("scale-*.json")):
            count = int(path.name.split("-", 1)[1].split(".", 1)[0])
            if path.stat().st_size == 0:
                continue
            medians = {}
            for result in json.loads(path.read_text())["results"]:
                if result["times"]:
                    self.times.setdefault(count, {}).setdefault(result["command"], []).extend(
                        result["times"])
                    medians[result["command"]] = statistics.median(result["times"])
            self.rounds.setdefault(count, []).append(medians)
        self.present = bool(self.times or self.batches)

    def median(self, count, way):
        runs = self.times.get(count, {}).get(way)
        return statistics.median(runs) if runs else None

    def spread(self, runs):
        """The middle half of `runs`, as "q1-q3"."""
        if not runs or len(runs) < 4:
            return "-"
        q1, _, q3 = statistics.quantiles(runs, n=4)
        return f"{q1 * 1e3:.1f}-{q3 * 1e3:.1f}"

    def paired(self, count, a, b):
        ratios = [r[a] / r[b] for r in self.rounds.get(count, []) if a in r and b in r and r[b] > 0]
        return statistics.median(ratios) if ratios else None

    def growth(self, way):
        """Seconds more per 100 other devices, from the fewest to the most measured."""
        if len(self.others) < 2:
            return None
        low, high = min(self.others), max(self.others)
        a, b = self.median(low, way), self.median(high, way)
        if a is None or b is None or high == low:
            return None
        return (b - a) / (high - low) * 100

    def calls_per_other(self):
        if len(self.others) < 2:
            return None
        low, high = min(self.others), max(self.others)
        if low not in self.calls or high not in self.calls or high == low:
            return None
        return (self.calls[high] - self.calls[low]) / (high - low)

    def batch(self, way):
        runs = self.batches.get(way)
        return statistics.median(runs) if runs else None

    def table(self):
        header = ["case", "kelvane", "two mount -o loop", "floor", "kelvane / mount",
                  "kelvane / floor", "kelvane's system calls"]
        rows = []
        for count in self.others:
            cells = [f"{count} other loop devices bound"]
            for way in ("kelvane", "hand", "floor"):
                m = self.median(count, way)
                runs = self.times.get(count, {}).get(way)
                cells.append("-" if m is None else f"{ms(m)} ({self.spread(runs)})")
            for other in ("hand", "floor"):
                r = self.paired(count, "kelvane", other)
                cells.append("-" if r is None else f"{r:.2f}")
            cells.append(dash(self.calls.get(count)))
            rows.append(cells)
        gk, gh, gf = self.growth("kelvane"), self.growth("hand"), self.growth("floor")
        per = self.calls_per_other()
        rows.append(["growth per 100 other devices",
                     "-" if gk is None else f"{gk * 1e3:+.2f} ms",
                     "-" if gh is None else f"{gh * 1e3:+.2f} ms",
                     "-" if gf is None else f"{gf * 1e3:+.2f} ms",
                     "-" if gk is None or not gh else f"{gk / gh:.2f}", "",
                     "-" if per is None else f"{per:+.2f} a device"])
        bk, bh = self.batch("kelvane"), self.batch("hand")
        rows.append([f"{self.images} images at once (one run each)",
                     "-" if bk is None else f"{ms(bk)} ({self.spread(self.batches.get('kelvane'))})",
                     "-" if bh is None else f"{ms(bh)} ({self.spread(self.batches.get('hand'))})",
                     "", "-" if bk is None or not bh else f"{bk / bh:.2f}", "", ""])
        return format_table([header] + rows, right=range(1, len(header)))

    def targets(self):
        lines = []
        bk, bh = self.batch("kelvane"), self.batch("hand")
        failed = sum(self.failed.values())
        lines.append(verdict(lambda a, b: a <= BATCH_GOAL * b and failed == 0, bk, bh,
                             f"{self.images} images at once: kelvane's batch {ms(bk)} against the two "
                             f"mount -o loop commands' {ms(bh)}, at most {BATCH_GOAL} x; runs that "
                             f"failed: {failed}"))
        gk, gh = self.growth("kelvane"), self.growth("hand")
        lines.append(verdict(lambda a, b: a <= GROWTH_GOAL * b, gk, gh,
                             f"growth per 100 other loop devices: kelvane's "
                             f"{'-' if gk is None else f'{gk * 1e3:+.2f} ms'} against the two mount -o "
                             f"loop commands' {'-' if gh is None else f'{gh * 1e3:+.2f} ms'}, at most "
                             f"{GROWTH_GOAL} x"))
        for count in (min(self.others), max(self.others)) if self.others else ():
            r = self.paired(count, "kelvane", "floor")
            lines.append(verdict(lambda a, b: a <= FLOOR_GOAL, r, 1,
                                 f"{count} other loop devices bound: kelvane "
                                 f"{'-' if r is None else f'{r:.2f}'} x the floor, round by round, at "
                                 f"most {FLOOR_GOAL} x"))
        per = self.calls_per_other()
        lines.append(f"INFO  kelvane's system calls per other loop device bound: "
                     f"{'-' if per is None else f'{per:.2f}'}")
        return lines

    def section(self):
        return [
            SCALE_TITLE,
            "",
            "The mount job (both partitions mounted, then unmounted, in a private mount namespace)",
            "while other loop devices are bound, each to a 1 MiB file of its own, and many images",
            f"mounted at once: {self.images} runs started together, one on each image (a copy of",
            "pi.img), each in a mount namespace of its own, each checking both its mounts before",
            "it unmounts them; a batch lasts from the first start to the last end. Wall times are",
            "medians, with the middle half of the runs in brackets (ms): the machine is shared, and",
            "that spread is its noise. The ratios are taken round by round (the ways take turns);",
            "the batches of the two ways take turns too.",
            "",
            self.table(),
            "",
            "```",
            *self.targets(),
            "```",
        ]


def replace_section(doc, section):
    """`doc` with its scaling section replaced by `section` (or `section` put at its end)."""
    lines = doc.splitlines()
    if SCALE_TITLE in lines:
        start = lines.index(SCALE_TITLE)
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
                   len(lines))
        lines[start:end] = section + [""]
    else:
        lines += [""] + section
    return "\n".join(lines).rstrip("\n") + "\n"


# ---------------------------------------------------------------------------------------------
# Figures as the table shows them.

def group(n):
    return "-" if n is None else f"{n:,}"


def dash(v):
    return "-" if v is None else str(v)


def ratio(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}"


def ms(seconds):
    return "-" if seconds is None else f"{seconds * 1000:.3f} ms"


def base_of(row_id, job):
    """The row whose figures the "x kelvane" columns divide by."""
    return "pi.kelvane" if row_id == "floor.true" else job + ".kelvane"


def table_cells(run):
    cells = [HEADER]
    for job in run.jobs():
        title = run.title(job)
        if job in run.mount_jobs and run.mount_skip:
            cells.append([title, "skipped: " + run.mount_skip])
            continue
        for row_id, row in run.rows.items():
            if row["job"] != job:
                continue
            label = ROW_LABELS.get(row_id.split(".")[1], " ; ".join(row["commands"])).removeprefix("./")
            if row_id in run.wrong:
                cells.append([title, label + ": wrong answer, not measured"])
                title = ""
                continue
            base = base_of(row_id, job)
            cells.append([
                title, label,
                group(run.ir.get(row_id)), ratio(run.ir.get(row_id), run.ir.get(base)),
                dash(run.calls.get(row_id)), ratio(run.calls.get(row_id), run.calls.get(base)),
                ms(run.wall.get(row_id)), ratio(run.wall.get(row_id), run.wall.get(base)),
                group(run.rss.get(row_id)),
            ])
            title = ""
        if job == "gpt65535":
            rate = run.read_rate()
            cells.append(["", f"array read rate: {group(run.array_bytes)} B / (wall here - wall on pi.img)",
                          "", "", "", "", "" if rate is None else rate + " GB/s"])
    return cells


def format_table(cells, right):
    """Aligned markdown from rows of cells, the header first; the columns numbered in right hold
    figures and are aligned right."""
    n = max(len(r) for r in cells)
    cells = [r + [""] * (n - len(r)) for r in cells]
    widths = [max(len(r[i]) for r in cells) for i in range(n)]
    rule = ["-" * (w - 1) + (":" if i in right else "-") for i, w in enumerate(widths)]

    def line(r):
        return "| " + " | ".join(c.rjust(w) if i in right else c.ljust(w)
                                 for i, (c, w) in enumerate(zip(r, widths))) + " |"

    return "\n".join([line(cells[0]), "| " + " | ".join(rule) + " |"] + [line(r) for r in cells[1:]])


# ---------------------------------------------------------------------------------------------
# The targets.

def verdict(holds, a, b, text):
    """PASS when holds(a, b), MISS when not, SKIP when a figure is missing."""
    if a is None or b is None:
        v = "SKIP"
    else:
        v = "PASS" if holds(a, b) else "MISS"
    return f"{v}  {text}"


def fewest(*figures):
    present = [f for f in figures if f is not None]
    return min(present) if present else None


def targets(run):
    ir, calls, rss, wall = run.ir, run.calls, run.rss, run.wall
    k, t = ir.get("pi.kelvane"), ir.get("floor.true")
    lines = [
        verdict(lambda a, b: a <= b, k, t,
                f"kelvane --info pi.img: {group(k)} instructions, at most /bin/true's {group(t)}"),
        verdict(lambda a, b: a <= 30, calls.get("pi.kelvane"), 0,
                f"kelvane --info pi.img: {dash(calls.get('pi.kelvane'))} system calls, at most 30"),
    ]
    k = ir.get("gpt128.kelvane")
    lines.append(verdict(lambda a, b: a <= 1.2 * b, k, t,
                         f"kelvane --info gpt128.img: {group(k)} instructions, at most 1.2 x /bin/true's"))
    rate = run.read_rate()
    lines.append(verdict(lambda a, b: a == "inf" or float(a) >= 1, rate, 1,
                         f"the {run.array_entries}-entry array ({group(run.array_bytes)} B) read and "
                         f"checked at {dash(rate)} GB/s, at least 1 GB/s"))
    k, t = rss.get("pi.kelvane"), rss.get("floor.true")
    lines.append(verdict(lambda a, b: a <= b + 1024, k, t,
                         f"kelvane --info pi.img: peak memory {dash(k)} KiB, at most /bin/true's "
                         f"{dash(t)} KiB + 1024"))
    for job in ("pi", "gpt128", "gpt65535", "mount"):
        if job == "mount" and run.mount_skip:
            lines.append(f"SKIP  mounting: {run.mount_skip}")
            continue
        peers = ["mount.hand"] if job == "mount" else [job + ".partx", job + ".sfdisk"]
        for figures, what, shown in ((ir, "instructions", group), (calls, "system calls", dash)):
            k = figures.get(job + ".kelvane")
            peer = fewest(*(figures.get(p) for p in peers))
            lines.append(verdict(lambda a, b: b >= 3 * a, k, peer,
                                 f"{run.title(job)}: kelvane {shown(k)} {what}, the fewest of a peer "
                                 f"{shown(peer)} (at least 3 x fewer)"))
    if not run.mount_skip:
        for job in run.mount_jobs:
            k = wall.get(job + ".kelvane")
            for other, goal, whose in MOUNT_GOALS:
                t = wall.get(f"{job}.{other}")
                paired = run.paired_ratio(job + ".kelvane", f"{job}.{other}")
                shown = "-" if paired is None else f"{paired:.2f}"
                lines.append(verdict(lambda a, b, goal=goal: a <= goal, paired, 1,
                                     f"{run.title(job)}, and unmounting: kelvane's median {ms(k)} "
                                     f"against {whose} {ms(t)}: {shown} x, round by round, at "
                                     f"most {goal} x"))
        if run.others:
            idle, busy = calls.get("mount.kelvane"), calls.get(f"mount{run.others}.kelvane")
            growth = None if idle is None or busy is None else (busy - idle) / run.others
            shown = "-" if growth is None else f"{growth:.1f}"
            lines.append(verdict(lambda a, b: a <= b, growth, CALLS_PER_OTHER,
                                 f"kelvane's system calls grow by {shown} for each of {run.others} "
                                 f"other loop devices ({dash(idle)} -> {dash(busy)}), at most "
                                 f"{CALLS_PER_OTHER}"))
    return lines


# ---------------------------------------------------------------------------------------------
# The text around them.

def notes(run):
    lines = [
        "- x kelvane: the figure divided by kelvane's in the same job (for /bin/true: by kelvane's on pi.img).",
        "- The inspection commands run from the folder of the images, kelvane as build-bench/kelvane.",
        "- Every command runs with PATH and LC_ALL=C alone: the C locale is the peers' cheapest (in a",
        "  UTF-8 locale they also open and map the locale's files).",
    ]
    cost = run.preload_cost()
    if cost is not None:
        linkage = run.facts["linkage"]
        lines += [
            "- callgrind counts every instruction of a process from its first, the dynamic loader's too. Under",
            "  valgrind the loader of a dynamically linked program (/bin/true, partx, sfdisk, losetup, mount)",
            f"  also loads valgrind's preload library; one more empty preloaded library costs {group(cost)}",
            f"  instructions here, so /bin/true alone is about {group(run.ir['floor.true'] - cost)}. kelvane is linked",
            f"  {linkage} and {'has no loader' if linkage == 'statically' else 'pays the same'}.",
        ]
    lines += [
        "- Mounting: kelvane's figures are one run; by hand they are the sum of the two mount -o loop",
        "  commands, peak memory the larger of them. The floor is scripts/bench_floor.c, the fewest",
        "  steps of the job when the offsets and types are known: for each partition a free device from",
        "  /dev/loop-control, one LOOP_CONFIGURE with the offset and autoclear, one mount(2) with the",
        "  type; no table read, no type tried, no check. The wall times of mounting are of the whole",
        "  job: a fresh private mount namespace, both mounts and one umount of both (the same umount",
        "  command for every way); the three ways take turns, in rounds of one hyperfine run each,",
        "  so that a change in the machine's load weighs on all of them alike. The targets compare",
        "  the ways round by round: the median, over the rounds, of one way's median in a round",
        "  over the other's in the same round.",
    ]
    if run.others:
        lines += [
            f"- {run.title(f'mount{run.others}')}: the same jobs after {run.others} loop devices were",
            "  bound, each to a 1 MiB file of its own, without automatic clearing (as losetup leaves",
            "  them); they are freed afterwards, and the devices that the kernel added for them are",
            "  removed (a device, bound or free, costs every look at the machine's block devices).",
            "  Each way looks at them in its own way: kelvane asks each",
            "  once a run what it is bound to, mount -o loop looks for one over the same file.",
        ]
    samples = sum(int(run.facts.get(f"loop_control_samples.{job}") or 0) for job in run.mount_jobs)
    others = sum(int(run.facts.get(f"loop_control_others.{job}") or 0) for job in run.mount_jobs)
    if samples and others:
        lines += [
            f"- WARNING: in {others} of {samples} looks at /dev/loop-control during the timed mount runs",
            "  (every 50 ms), a process of somebody else's had it open. Another kelvane holds its lock",
            "  there while it binds, and this run's kelvane waits for it: its mount times are partly",
            "  the other's. Run the bench again when no one else mounts.",
        ]
    elif samples:
        lines += [
            f"- No process of somebody else's had /dev/loop-control open in any of {samples} looks",
            "  (every 50 ms) during the timed mount runs: no other kelvane made this one wait.",
        ]
    return lines


def machine_facts(run):
    f = run.facts
    return [
        f"- CPU: {f['cpu']} ({f['cores']} cores)",
        f"- Kernel: {f['kernel']}",
        *([f"- Block devices when the bench began: {f['block_devices']}"]
          if f.get('block_devices') else []),
        f"- Date: {f['date']}",
        f"- Compiler: {f['compiler']}",
        f"- kelvane: {f['kelvane']}, Release build, linked {f['linkage']}",
        f"- Tools: {f['tools']}",
    ]


def commands_used(run):
    """The Commands section: the rows' commands as run, and how each was measured."""
    f = run.facts
    rows = [["row", "exit status", "command"]]
    for row_id, row in run.rows.items():
        rows += [[row_id, row["status"], f"`{command}`"] for command in row["commands"]]
    if run.timed:
        timed = [f"  - {row_id}: `{command}`" for row_id, command in run.timed]
    else:
        timed = [f"  (not run: {run.mount_skip or 'see the failures'})"]
    return [
        "Build: `cmake --preset bench`, `cmake --build --preset bench`; the floor of mounting:",
        f"`{f.get('floor_build', '-')}` ({f.get('floor_compiler', '-')}).",
        "",
        f"Images, in a temporary folder: `pi.img` from `make_pi_image` (scripts/lib/images.sh: MBR,",
        f"bootable 0x0c partition of 16 MiB at sector {f['pi_boot_start']}, 0x83 partition of 32 MiB at sector",
        f"{f['pi_root_start']}, both ext4); `gpt128.img` and `gpt65535.img`: 64 MiB, protective MBR, GPT made by",
        f"sfdisk with `table-length: 128` / `table-length: {run.array_entries}` (entries of 128 bytes) and",
        f"`first-lba` right after the array ({f.get('first_lba.gpt128', '-')} / {f.get('first_lba.gpt65535', '-')}), "
        "two partitions; both checked by `sgdisk --verify`.",
        "",
        "The measured commands, run from the images' folder, where `./kelvane` is build-bench/kelvane,",
        "`./bench_floor` the floor built as above and `./mount` a copy of mount without the set-user-ID",
        "bit, which valgrind refuses to run. A row of two commands is measured command by command and",
        "its figures added up. kelvane on a GPT image ends with status 101 after reading and checking",
        "the table, which is the job measured.",
        "",
        format_table(rows, right={1}),
        "",
        "For every command CMD of the list, in the environment of `env -i PATH=$PATH LC_ALL=C`; the",
        f"mount rows as root, each command under `{f['namespace']}`, outside the measuring tool:",
        "",
        "- instructions: `valgrind --tool=callgrind --callgrind-out-file=F --run-libc-freeres=no "
        "--run-cxx-freeres=no -q CMD`, the `summary:` line of F",
        "- system calls: `strace -f -c -o F -- CMD`, the calls of the `total` line",
        "- peak memory: `/usr/bin/time -f %M -o F CMD`",
        f"- wall time of the inspection rows: `hyperfine -N -i --style none --warmup {f['warmup']} "
        f"--runs {f['runs']} --export-json F -n ID CMD ...` (all in one run), the medians",
        f"- wall time of the mount rows: {f.get('mount_rounds', 1)} rounds of `hyperfine -N --style none "
        f"--warmup {f['mount_warmup']} --runs {int(f['mount_runs']) // int(f.get('mount_rounds', 1))} "
        "--export-json F -n ID CMD ...`, the medians of all rounds' runs, with the commands",
        *timed,
        "- the preload cost in the notes: the instructions of `/bin/true` with `LD_PRELOAD` set to an",
        "  empty shared library made by the compiler above, less those of `/bin/true`",
    ]


# What the floor leaves out and kelvane does, found by profiling this machine (perf, and
# timings inside a test build) when the figures were last looked into; not measured by this run.
ABOVE_THE_FLOOR = [
    "## Above the floor",
    "",
    "The floor binds and mounts with the offsets and types given. What kelvane does besides, for",
    "each partition, as profiled on this machine (a virtual machine) with perf and with timings",
    "inside a test build; not measured by each run of the bench:",
    "",
    "- It reads and checks the partition table, probes the partition's super block with libblkid",
    "  on the image's own descriptor (about 35 small reads a partition; a safe probe, so two",
    "  signatures are refused as ambiguous) and reads /proc/filesystems to choose the type.",
    "- It opens the target folder, and the image again for writing through /proc/self/fd; takes",
    "  the lock of /dev/loop-control, then asks F_OFD_GETLK whether a process holds a lock on the",
    "  image; reads the device's path back and its disk sequence.",
    "- It looks for another device over the partition: /proc/partitions is read once at the start",
    "  and three times for each partition (before binding, after binding, after mounting), but for",
    "  the first partition of a file that nobody else has open (its write lease granted) not before",
    "  binding: no device can be bound to the file while the lease lasts. Each",
    "  read makes the kernel write a line for every block device: a few microseconds with 3",
    "  devices, about 35 with 43. The first read is checked against /sys/block (one look at each",
    "  loop device's folder there); with each later read, each loop device's disk sequence number",
    "  is read again from /sys/block on a descriptor kept open for it (under a microsecond a",
    "  read), which tells whether what it answered before still holds.",
    "- Only when another device lies over the partition's bytes (a loop device of the whole image,",
    "  unused or read by someone) does it open that device's node twice (the exclusive probe, then",
    "  F_OFD_GETLK for a lock on it) and look through /proc for a process that writes to it: every",
    "  process's fd folder read, one statx a descriptor. On this machine, with 300 processes and",
    "  1250 descriptors, a look takes about 3 ms, and a mount beside such a device makes three",
    "  (before binding, after binding, after mounting). An ordinary run opens no process's folder,",
    "  and the bench's 40 other loop devices, bound to other files, lie over nothing of the image.",
    "- Each other loop device is asked what it is bound to (LOOP_GET_STATUS64) once a run while",
    "  its disk sequence number stays the same, by a child process that is killed when a device's",
    "  storage does not answer. With 40 devices the",
    "  child takes about 0.4 ms to ask them (open, ioctl, close: about 10 microseconds each) and",
    "  starts 0.05 to 0.4 ms after it is made (the scheduler of this virtual machine); the parent",
    "  is ready to bind first and waits for it 0.3 to 0.8 ms. That wait is most of what the 40",
    "  devices add. It is the price of a bounded look: asked by kelvane itself, a device whose",
    "  storage does not answer would hold it in the kernel with no way out.",
    "- Its binary is static and larger: about 1.8 MiB of peak memory against the floor's 0.5,",
    "  and more page faults at the start.",
]


def document(run, table, target_lines):
    lines = [
        "# Performance",
        "",
        "What one run of kelvane costs next to the cheapest process there is (/bin/true) and the",
        "general tools that do the same jobs: partx and sfdisk read the partition table; mount -o loop,",
        "run by hand, mounts the partitions, and so does the floor of that job, a small C program that",
        "binds and mounts with the types already known. Written by `scripts/bench`; run it again to",
        "refresh.",
        "Instructions (callgrind) and system calls (strace) are exact and repeat from run to run; wall",
        "times are medians of many runs on a machine that may be busy, so read them as ratios.",
        "",
        "## Machine",
        "",
        *machine_facts(run),
        "",
        "## Results",
        "",
        table,
        "",
        *notes(run),
        "",
        "## Targets",
        "",
        "```",
        *target_lines,
        "```",
        "",
        *ABOVE_THE_FLOOR,
    ]
    scale = Scale(run.work, run.facts)
    if scale.present:
        lines += ["", *scale.section()]
    if run.failures:
        lines += ["", "## Failures in this run", "", *(f"- {f}" for f in run.failures)]
    lines += ["", "## Commands", "", *commands_used(run)]
    return "\n".join(lines) + "\n"


def scale_only(work, doc):
    facts = dict(line.split("=", 1)
                 for line in (Path(work) / "facts.txt").read_text().splitlines() if "=" in line)
    failures = [line for line in (Path(work) / "failures.txt").read_text().splitlines() if line]
    scale = Scale(work, facts)
    section = scale.section()
    print("\n".join(section))
    path = Path(doc)
    path.write_text(replace_section(path.read_text() if path.exists() else "", section))
    print(f"\nwritten: {doc}")
    for f in failures:
        print(f"  {f}", file=sys.stderr)
    return 1 if failures else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--scale-only":
        return scale_only(argv[2], argv[3])
    if len(argv) != 3:
        print("usage: bench_report.py [--scale-only] WORK DOC", file=sys.stderr)
        return 2
    run = Run(argv[1])
    table = format_table(table_cells(run), right=range(2, len(HEADER)))
    target_lines = targets(run)
    print("\n" + table + "\n")
    print("\n".join(notes(run)) + "\n")
    print("\n".join(target_lines))
    Path(argv[2]).write_text(document(run, table, target_lines))
    print(f"\nwritten: {argv[2]}")
    if run.failures:
        print(f"bench: {len(run.failures)} failure(s):", file=sys.stderr)
        for f in run.failures:
            print(f"  {f}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
