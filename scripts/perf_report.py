#!/usr/bin/env python3
"""Reads the benchmark output that scripts/perf_report.sh keeps and writes docs/performance.md
with PNG plots drawn by gnuplot. Every figure puts the pinned and the unpinned run side by side
and compares each measurement only with the baseline from the same run."""
import argparse
import datetime
import os
import platform
import re
import statistics
import subprocess
import tempfile
from pathlib import Path

PLACEMENTS = {"pinned": "pinned", "unpinned": "unpinned"}


def set_placements(cpus):
    """Names the two placements after the CPUs the benchmarks ran on ("12-14": pinned to 12)."""
    first = re.split(r"[-,]", cpus)[0]
    PLACEMENTS["pinned"] = f"pinned: taskset -c {first} (client, its threads and the server on CPU {first})"
    PLACEMENTS["unpinned"] = f"unpinned: taskset -c {cpus} (the scheduler places every thread there)"


def read(logs, name):
    path = logs / f"{name}.txt"
    return path.read_text() if path.exists() else ""


def number(text):
    return float(text.replace(",", ""))


def median(values):
    return statistics.median(values) if values else None


# --- parsers: one per benchmark program ------------------------------------------------------

STDIO_LINE = re.compile(r"^(?P<label>\S.*?)\s+median\s+(?P<med>[\d.]+) us\s+p99\s+(?P<p99>[\d.]+) us"
                        r"\s+(?P<rate>[\d.]+) calls/s", re.M)


def stdio_series(label):
    low = label.lower()
    if "hop" in low:
        return None
    if "sdk" in low:
        return "SDK client"
    if "raw" in low:
        return "raw pipe (no client)"
    if "run_sync" in low or "blocking" in low:
        return "this client, blocking"
    return "this client, coroutines"


def in_flight(label):
    found = re.search(r"(\d+) in flight", label)
    return int(found.group(1)) if found else 1


def parse_stdio(logs, placement):
    """{series: {in_flight: (median_us, rate)}}; the SDK client's latency is the mean that its
    rate implies (in flight / rate), since it reports no percentiles."""
    series = {}
    for m in STDIO_LINE.finditer(read(logs, f"{placement}-stdio")):
        name = stdio_series(m["label"])
        if name:
            series.setdefault(name, {})[in_flight(m["label"])] = (number(m["med"]), number(m["rate"]))
    if "SDK client" not in series:
        sequential, concurrent = [], {}
        for path in sorted(logs.glob(f"{placement}-sdk-stdio-*.txt")):
            for line in path.read_text().splitlines():
                fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
                if "calls_per_s" not in fields:
                    continue
                rate, width = number(fields["calls_per_s"]), int(fields["in_flight"])
                if fields.get("phase") == "sequential":
                    sequential.append(rate)
                else:
                    concurrent.setdefault(width, []).append(rate)
        sdk = {w: median(r) for w, r in concurrent.items()}
        if sequential:
            sdk[1] = median(sequential)
        if sdk:
            series["SDK client"] = {w: (w / r * 1e6, r) for w, r in sdk.items()}
    return series


def parse_http(logs, placement):
    """{"nginx": {series: {in_flight: rate}}, "sdk": {...}}"""
    result = {"nginx": {}, "sdk": {}}
    section = None
    for line in read(logs, f"{placement}-http").splitlines():
        if line.startswith("nginx"):
            section = "nginx"
        elif line.startswith("SDK v2 server"):
            section = None  # parse_eras reads it
        elif line.startswith("SDK server"):
            section = "sdk"
        found = re.match(r"\s+(sequential|(\d+) in flight): (.*)", line)
        if not section or not found:
            continue
        width = int(found.group(2)) if found.group(2) else 1
        for name, rate in re.findall(r"([A-Za-z][A-Za-z ]*?) (\d+)(?: \(ratio [\d.]+\))?(?:,|$)",
                                     found.group(3)):
            name = {"session awaited": "this client, coroutines", "session": "this client, coroutines",
                    "session blocking": "this client, blocking", "this client": "this client"
                    }.get(name.strip(), name.strip())
            result[section].setdefault(name, {})[width] = number(rate)
    return result


ERA_RATE = re.compile(r"(this client|SDK v2 client) (2026-07-28|2025-11-25) (\d+)")


def parse_eras(logs, placement):
    """{transport: {(client, era): {in_flight: rate}}} against the SDK v2 server, from the HTTP
    and stdio benchmarks; a transport whose part was skipped maps to its SKIPPED line."""
    result = {}
    for transport, name, heading in (("HTTP", "http", "SDK v2 server"),
                                     ("stdio", "stdio", "(h) SDK v2 stdio server")):
        inside = False
        for line in read(logs, f"{placement}-{name}").splitlines():
            if line.startswith(heading):
                inside = True
                if "SKIPPED" in line:
                    result[transport] = line.strip()
                continue
            if inside and not line.startswith(" "):
                inside = False
            cpu = re.match(r"\s+CPU of this process per call, sequential: 2026-07-28 ([\d.]+) us, "
                           r"2025-11-25 ([\d.]+) us; \d+ in flight: 2026-07-28 ([\d.]+) us, "
                           r"2025-11-25 ([\d.]+) us", line) if inside else None
            if cpu:
                values = [number(v) for v in cpu.groups()]
                result.setdefault(transport, {})[("cpu", "")] = {
                    1: (values[0], values[1]), 64: (values[2], values[3])}
                continue
            found = re.match(r"\s+(sequential|(\d+) in flight): (.*)", line) if inside else None
            if not found:
                continue
            width = int(found.group(2)) if found.group(2) else 1
            for client, era, rate in ERA_RATE.findall(found.group(3)):
                result.setdefault(transport, {}).setdefault((client, era), {})[width] = number(rate)
    return result


STDIO_EXECUTOR = re.compile(r"^(raw pipe|executor), (.*?) \((median|mean)\)\s+([\d.]+) us per call\s+"
                            r"([\d.]+) calls/s", re.M)


def parse_stdio_executor(logs, placement):
    """{(loop, in flight): (µs per call, calls/s)} from bench_stdio_executor."""
    result = {}
    for m in STDIO_EXECUTOR.finditer(read(logs, f"{placement}-stdio-executor")):
        width = 64 if "64" in m.group(2) else 1
        result[(m.group(1), width)] = (number(m.group(4)), number(m.group(5)))
    return result


def parse_rates(logs, placement, pattern):
    """{loop: {width: median rate}} from the single-loop runs named by `pattern`."""
    rates = {}
    for path in logs.glob(f"{placement}-{pattern}-*.txt"):
        found = re.search(r"^(\w+), (\d+) concurrent: ([\d.]+) req/s", path.read_text(), re.M)
        if found:
            rates.setdefault(found.group(1), {}).setdefault(int(found.group(2)), []).append(
                number(found.group(3)))
    return {loop: {w: median(r) for w, r in widths.items()} for loop, widths in rates.items()}


def parse_sse(logs, placement):
    found = re.search(r"stream ([\d.]+) MiB, (\d+) events; median memchr split ([\d.]+) MB/s, "
                      r"framer ([\d.]+) MB/s", read(logs, f"{placement}-sse"))
    if not found:
        return None
    return {"MiB": number(found.group(1)), "events": int(found.group(2)),
            "memchr line split": number(found.group(3)), "event-stream framer": number(found.group(4))}


SESSION_COST = re.compile(
    r"^(?P<kind>\w+(?: on one io_context)?) per session: threads (?P<threads>[\d.-]+), descriptors (?P<fds>[\d.-]+), "
    r"resident (?P<rss>[\d.-]+) KiB,(?: live heap (?P<live>[\d.-]+) KiB,)? peer resident (?P<peer>[\d.-]+) KiB, "
    r"open (?P<open>[\d.]+) ms, call (?P<call>[\d.]+) ms, close (?P<close>[\d.]+) ms", re.M)
SESSION_OPENED = re.compile(r"^(?P<kind>\w+(?: on one io_context)?)(?: sessions)?: (?P<n>\d+) opened", re.M)


def parse_sessions(logs, placement):
    """{kind: {"cost": {...}, "rates": {sessions open: calls/s}, "after": text}}; a kind measured at
    more than one count (on one io_context: 1,000 and 10,000) is keyed "kind, N sessions"."""
    result = {"skipped": []}
    http_executor = read(logs, f"{placement}-sessions-http-executor")
    for text in (read(logs, f"{placement}-sessions"), http_executor):
        # One block per "opened" line, so that each count of sessions keeps its own figures.
        starts = [m.start() for m in SESSION_OPENED.finditer(text)] + [len(text)]
        for begin, end in zip(starts, starts[1:]):
            block = text[begin:end]
            head = SESSION_OPENED.match(block)
            kind = head["kind"]
            if kind.endswith("io_context"):
                kind = f"{kind}, {int(head['n']):,} sessions"
            entry = result.setdefault(kind, {})
            for m in SESSION_COST.finditer(block):
                entry["cost"] = {k: number(m[k]) if m[k] else None for k in
                                 ("threads", "fds", "rss", "live", "peer", "open", "call", "close")}
            for m in re.finditer(r"^\w+(?: on one io_context)? calls/s with \d+ in flight: (.*)$", block,
                                 re.M):
                entry["rates"] = {int(n): number(r)
                                  for n, r in re.findall(r"(\d+) sessions ([\d.]+)", m.group(1))}
            for m in re.finditer(r"^\w+(?: on one io_context)? after closing: (.*)$", block, re.M):
                entry["after"] = m.group(1)
        skipped = re.findall(r"^(.*SKIPPED.*)$", text, re.M)
        if http_executor and text is not http_executor:
            # Superseded by the mode's own run.
            skipped = [line for line in skipped if not line.startswith("http on one io_context")]
        result["skipped"] += skipped
    return result


EXECUTOR_HTTP = re.compile(r"^\s+(sequential|(\d+) in flight): bare libcurl (\d+), session on the caller's "
                           r"executor (\d+)", re.M)


def parse_http_executor(logs, placement):
    """{in flight: (bare libcurl calls/s, session on the caller's executor calls/s)}"""
    return {int(m.group(2) or 1): (number(m.group(3)), number(m.group(4)))
            for m in EXECUTOR_HTTP.finditer(read(logs, f"{placement}-http-executor"))}


# --- plotting --------------------------------------------------------------------------------

# One colour per role in every figure: baselines grey, this project green, the SDK orange.
COLOURS = {"raw pipe (no client)": "#555555", "bare libcurl": "#555555",
           "bare libcurl multi loop": "#555555", "this client, coroutines": "#009e73",
           "this client": "#009e73", "engine (vesk::transport)": "#009e73",
           "this client, blocking": "#56b4e9", "SDK client": "#e69f00",
           "this client 2026-07-28": "#009e73", "this client 2025-11-25": "#56b4e9",
           "SDK v2 client 2026-07-28": "#e69f00", "SDK v2 client 2025-11-25": "#d55e00",
           "engine on the caller's executor": "#cc79a7"}


def quote(text):
    return '"' + text.replace('"', "'") + '"'


class Plotter:
    def __init__(self, out_dir, machine):
        self.out_dir = out_dir
        self.machine = machine
        self.work = Path(tempfile.mkdtemp(prefix="perf-plot-"))
        self.count = 0

    def data_file(self, rows):
        self.count += 1
        path = self.work / f"d{self.count}.dat"
        path.write_text("".join(" ".join(str(v) for v in row) + "\n" for row in rows))
        return path

    def lines(self, name, title, ylabel, panels, logy=False, columns=2, xlabel="calls in flight",
              xrange="[0.7:100]"):
        """panels: [(panel title, {series: {x: y}})], x is the number in flight unless xlabel
        says otherwise."""
        script = self.header(name, title, len(panels), columns)
        for panel_title, series in panels:
            script += [f"set title {quote(panel_title)}", "set logscale x 2",
                       f"set xlabel {quote(xlabel)}", f"set ylabel {quote(ylabel)}",
                       "set logscale y" if logy else "unset logscale y", "set key below"]
            plots = []
            for label, points in series.items():
                rows = sorted((x, y) for x, y in points.items()
                              if y is not None and (y > 0 or not logy))
                if rows:
                    colour = f"lc rgb '{COLOURS[label]}' " if label in COLOURS else ""
                    plots.append(f"{quote(str(self.data_file(rows)))} using 1:2 with linespoints "
                                 f"lw 2 pt 7 {colour}title {quote(label)}")
            yrange = "[*:*]" if logy else "[0:*]"
            script.append(f"plot {xrange} {yrange} " + ", ".join(plots) if plots else "clear")
        return self.render(name, script)

    def bars(self, name, title, ylabel, panels):
        """panels: [(panel title, {group: value})] as one bar per group."""
        script = self.header(name, title, len(panels), len(panels))
        script += ["set style fill solid 0.7 border -1", "set boxwidth 0.6", "unset key",
                   "set xtics nomirror", "set offsets 0, 0, graph 0.1, 0",
                   f"set ylabel {quote(ylabel)}"]
        for panel_title, values in panels:
            rows = [(i, quote(k), v) for i, (k, v) in enumerate(values.items()) if v is not None]
            if not rows:
                script += [f"set title {quote(panel_title + ' (not measured)')}",
                           "plot [0:1] [0:1] NaN notitle"]
                continue
            data = self.data_file(rows)
            script += [f"set title {quote(panel_title)}",
                       f"plot [-0.6:{len(values) - 0.4}] [0:*] {quote(str(data))} using 1:3:xtic(2) "
                       "with boxes lc rgb '#4477aa', '' using 1:3:(sprintf('%.0f', $3)) "
                       "with labels offset 0,0.7"]
        return self.render(name, script)

    def header(self, name, title, panels, columns):
        # Two lines: what is measured, then on what machine.
        heading = quote(title + "\\n" + self.machine)
        rows = (panels + columns - 1) // columns
        return [f"set terminal pngcairo size 1100,{60 + 420 * rows} font 'DejaVu Sans,10'",
                f"set output {quote(str(self.out_dir / (name + '.png')))}",
                f"set multiplot layout {rows},{columns} title {heading}",
                "set termoption noenhanced",  # names such as io_context print as they are
                "set grid ytics", "set datafile separator ' '"]

    def render(self, name, script):
        script.append("unset multiplot")
        gp = self.work / f"{name}.gp"
        gp.write_text("\n".join(script) + "\n")
        subprocess.run(["gnuplot", str(gp)], check=True)
        return f"perf/{name}.png"


# --- report ----------------------------------------------------------------------------------

def run_facts(logs):
    """(date, commit) of the whole run whose logs these are, as perf_report.sh noted them."""
    found = read(logs, "run").split()
    return (found[0], found[1]) if len(found) >= 2 else (None, None)


def partial_runs(logs):
    """[(date, commit, [run names])] of the runs of some benchmarks only (ONLY=...)."""
    runs = []
    for line in read(logs, "partial-runs").splitlines():
        parts = line.split()
        if len(parts) >= 3:
            runs.append((parts[0], parts[1], parts[2].split(",")))
    return runs


def machine_facts():
    cpu = "unknown CPU"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    def output(*command):
        try:
            return subprocess.run(command, capture_output=True, text=True).stdout.strip()
        except OSError:
            return "?"
    return {"cpu": cpu, "cpus": os.cpu_count(), "kernel": platform.release(),
            "libcurl": output("pkg-config", "--modversion", "libcurl"),
            "node": output("node", "--version"),
            "commit": output("git", "rev-parse", "--short", "HEAD")}


def fmt(value, digits=0):
    return "–" if value is None else f"{value:,.{digits}f}"


def ratio(a, b):
    return "–" if a is None or not b else f"{a / b:.2f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--logs", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--cpus", default="12-14", help="the CPUs the benchmarks ran on")
    args = parser.parse_args()
    set_placements(args.cpus)
    pinned_cpu = re.split(r"[-,]", args.cpus)[0]
    perf_dir = args.out / "perf"
    perf_dir.mkdir(parents=True, exist_ok=True)
    facts = machine_facts()
    machine = f"{facts['cpu']}, {facts['cpus']} CPUs, Linux {facts['kernel']}"
    plot = Plotter(perf_dir, machine)
    loads = {p: (read(args.logs, f"{p}-load-before").strip(), read(args.logs, f"{p}-load-after").strip())
             for p in PLACEMENTS}
    busy = {p: tuple(read(args.logs, f"{p}-busy-{when}").split()[-1:] or ["?"] for when in ("before", "after"))
            for p in PLACEMENTS}

    run_date, run_commit = run_facts(args.logs)
    md = ["# Performance", "",
          f"Generated by `bash scripts/perf_report.sh` on {run_date or datetime.date.today()} at commit "
          f"{run_commit or facts['commit']}: {machine}; libcurl {facts['libcurl']}, Node.js {facts['node']}. "
          f"Every benchmark ran twice in one invocation on CPUs {args.cpus}, which were kept for "
          f"them: pinned (`taskset -c {pinned_cpu}` on the whole process tree: client, its threads "
          f"and the servers on CPU {pinned_cpu}) and unpinned (`taskset -c {args.cpus}`, the "
          "scheduler placing every thread on those CPUs). Other work (builds and tests) ran on the "
          "remaining CPUs meanwhile. A wake-up on another CPU costs tens of microseconds on these "
          "virtual machines, so the two placements differ by up to tenfold; compare figures only "
          f"within one placement. How busy CPUs {args.cpus} were just before and after each "
          "placement (percent of their time, over two seconds): " +
          "; ".join(f"{p} {b[0]}% → {a[0]}%" for p, (b, a) in busy.items()) +
          "; the machine's load averages (1, 5, 15 min, all CPUs) before and after: " +
          "; ".join(f"{p} {b} → {a}" for p, (b, a) in loads.items()) + ". The benchmarks' own "
          "output is in `perf/logs/`.", ""]
    for date, commit, names in partial_runs(args.logs):
        busy_only = {p: tuple(read(args.logs, f"{p}-busy-{when}-only").split()[-1:] or ["?"]
                              for when in ("before", "after")) for p in PLACEMENTS}
        md += [f"Rows from the runs {', '.join(f'`{n}`' for n in names)} come from a later invocation "
               f"of those runs alone (`ONLY={','.join(names)} bash scripts/perf_report.sh`) on {date} at "
               f"commit {commit}, with the same placements; their baselines ran in that invocation too. "
               "How busy the benchmark CPUs were before and after each placement of the last such "
               "invocation: " + "; ".join(f"{p} {b[0]}% → {a[0]}%" for p, (b, a) in busy_only.items()) +
               ".", ""]

    failures = read(args.logs, "failures").split("\n")
    failures = [f for f in failures if f.strip()]
    if failures:
        md += ["Runs that ended with a failure (a check of their own, or the time limit); their "
               "figures are as far as they got: " + "; ".join(f"`{f}`" for f in failures) + ".", ""]

    # Stdio.
    stdio = {p: parse_stdio(args.logs, p) for p in PLACEMENTS}
    latency = plot.lines("stdio_latency", "stdio tools round trip: latency (lower is better)",
                         "median µs per call (SDK: mean)",
                         [(PLACEMENTS[p], {s: {w: v[0] for w, v in pts.items()} for s, pts in stdio[p].items()})
                          for p in PLACEMENTS], logy=True)
    rate = plot.lines("stdio_rate", "stdio: calls per second (higher is better)", "calls/s",
                      [(PLACEMENTS[p], {s: {w: v[1] for w, v in pts.items()} for s, pts in stdio[p].items()})
                       for p in PLACEMENTS], logy=True)
    rows = []
    for p in PLACEMENTS:
        raw = stdio[p].get("raw pipe (no client)", {}).get(1, (None, None))
        for s, pts in stdio[p].items():
            for w, (us, r) in sorted(pts.items()):
                rows.append([p, s, w, fmt(us, 1), fmt(r), ratio(us, raw[0]) if w == 1 else "–"])
    md += ["## Stdio: this client, the raw pipe and the SDK client", "",
           "The raw pipe (a bare write and read of one JSON line, no client) and this client's "
           "stdio session (coroutines on one `io_context`, and blocking calls) exchange the same "
           "echo request with the stdio benchmark's peer; the raw pipe is the baseline of the same "
           "run. The MCP SDK's TypeScript client needs a real MCP server, so it calls `tools/call` "
           "echo on the bundled example server, a C++ program doing the same one parse and one dump "
           "per call; it reports rates only, so its latency is the mean that the rate implies.", "",
           f"![stdio latency]({latency})", "", f"![stdio calls per second]({rate})", "",
           table(["placement", "client", "in flight", "median µs", "calls/s", "latency / raw pipe"], rows), ""]

    # Stdio on the caller's executor.
    rows = []
    for p in PLACEMENTS:
        found = parse_stdio_executor(args.logs, p)
        for width in (1, 64):
            raw, mine = found.get(("raw pipe", width)), found.get(("executor", width))
            if raw:
                rows.append([p, "raw pipe (no client)", width, fmt(raw[0], 2), fmt(raw[1]), "1.00"])
            if mine:
                rows.append([p, "this client on the caller's executor", width, fmt(mine[0], 2),
                             fmt(mine[1]), ratio(mine[0], raw[0] if raw else None)])
    md += ["### On the caller's executor", "",
           "`bench_stdio_executor`: awaited calls with the session on the `io_context` that the "
           "measuring thread runs (`StdioClientConfig::executor`), so no call crosses a thread, "
           "beside the raw pipe in the same invocation: one call at a time (median), and 64 in "
           "flight against 64 lines written before their answers are read (mean time per call). "
           "The aim is at most 1.3 times the raw pipe's time per call.", "",
           table(["placement", "loop", "in flight", "µs per call", "calls/s", "time / raw pipe"], rows), ""]

    # HTTP.
    http = {p: parse_http(args.logs, p) for p in PLACEMENTS}
    panels = []
    for p in PLACEMENTS:
        panels.append((f"nginx canned answer, {p}", http[p]["nginx"]))
        panels.append((f"MCP SDK server (JSON), {p}", http[p]["sdk"]))
    http_png = plot.lines("http_rate", "streamable HTTP: calls per second (higher is better)",
                          "calls/s", panels)
    rows = []
    for p in PLACEMENTS:
        for server, base in (("nginx", "bare libcurl"), ("sdk", "SDK client")):
            for s, pts in http[p][server].items():
                for w, r in sorted(pts.items()):
                    rows.append([p, "nginx" if server == "nginx" else "SDK server", s, w, fmt(r),
                                 ratio(r, http[p][server].get(base, {}).get(w))])
    md += ["## Streamable HTTP: this client, bare libcurl and the SDK client", "",
           "Against nginx returning a canned JSON-RPC answer, this client's HTTP session beside a "
           "bare libcurl multi loop; against the MCP SDK's own server (JSON responses), this client "
           "beside the SDK's client. The SDK server costs about a millisecond of CPU per call, so "
           "that panel compares clients at the server's pace.", "",
           f"![HTTP calls per second]({http_png})", "",
           table(["placement", "server", "client", "in flight", "calls/s", "ratio to baseline"], rows), ""]

    # HTTP on the caller's executor.
    rows = []
    for p in PLACEMENTS:
        for w, (bare, mine) in sorted(parse_http_executor(args.logs, p).items()):
            rows.append([p, w, fmt(bare), fmt(mine), ratio(mine, bare)])
    if rows:
        md += ["### On the caller's executor", "",
               "`bench_http_session executor` (run `http-executor`): awaited `exchange` calls of the "
               "HTTP session opened on the `io_context` that the measuring thread runs "
               "(`MCPClientConfig::executor`, `HttpTransport::open`), its requests through that "
               "context's engine, so no call crosses a thread; beside the bare libcurl loop posting "
               "the same request to the same nginx, in turn within each of three rounds (medians). "
               "The aim is at least 0.9 of bare libcurl.", "",
               table(["placement", "in flight", "bare libcurl calls/s", "session on the caller's executor calls/s",
                      "ratio"], rows), ""]

    # The two protocol eras against the SDK v2 server.
    eras = {p: parse_eras(args.logs, p) for p in PLACEMENTS}
    panels, rows, skipped = [], [], []
    for transport in ("HTTP", "stdio"):
        for p in PLACEMENTS:
            data = eras[p].get(transport, {})
            if isinstance(data, str):
                skipped.append(f"{p}, {transport}: {data}")
                continue
            panels.append((f"SDK v2 server over {transport}, {p}",
                           {f"{c} {e}": pts for (c, e), pts in data.items() if c != "cpu"}))
            for width in (1, 64):
                modern = data.get(("this client", "2026-07-28"), {}).get(width)
                legacy = data.get(("this client", "2025-11-25"), {}).get(width)
                sdk_modern = data.get(("SDK v2 client", "2026-07-28"), {}).get(width)
                sdk_legacy = data.get(("SDK v2 client", "2025-11-25"), {}).get(width)
                rows.append([p, transport, width, fmt(modern), fmt(legacy), ratio(legacy, modern),
                             fmt(sdk_modern), ratio(modern, sdk_modern), fmt(sdk_legacy),
                             ratio(sdk_legacy, sdk_modern)])
    eras_png = plot.lines("eras", "tools/call on the SDK v2 server, both protocol eras (higher is better)",
                          "calls/s", panels, logy=True) if panels else None
    md += ["## The two protocol eras against the SDK v2 server", "",
           "The SDK v2 server (`tests/servers/node/sdk_v2_server.mjs`, its default mode, which "
           "answers 2025-11-25 and 2026-07-28 requests alike) over streamable HTTP and over stdio; "
           "`tools/call` echo from this client pinned to each era (`ProtocolEra::Modern_2026_07_28`"
           ", `ProtocolEra::Legacy_2025_11_25`) and from the SDK v2 client "
           "(`bench/node/sdk_v2_client_bench.mjs`, `@modelcontextprotocol/client`) pinned to "
           "2026-07-28 and in its legacy mode, one after another within each of three rounds, "
           "medians of the rounds. Blocking calls one at a time, then 64 in flight from coroutines "
           "on one `io_context` (the SDK client: 64 outstanding promises). The server's own CPU time"
           " per call is most of every figure here, so these compare clients at its pace. The aims: "
           "the 2026-07-28 era costs no more per call than 2025-11-25 against the same server "
           "(time per call 2026 / 2025 at most 1.00), and this client makes at least twice the SDK "
           "v2 client's calls per second over HTTP.", ""]
    if eras_png:
        md += [f"![both eras against the SDK v2 server]({eras_png})", ""]
    md += [table(["placement", "transport", "in flight", "this client 2026-07-28 calls/s",
                  "this client 2025-11-25 calls/s", "time per call 2026 / 2025",
                  "SDK v2 client 2026-07-28 calls/s", "this client / SDK v2 client (2026)",
                  "SDK v2 client 2025-11-25 calls/s", "SDK v2 client time 2026 / 2025"], rows), ""]
    if skipped:
        md += ["Not measured: " + "; ".join(skipped), ""]
    # The aims, read off the same rows.
    verdicts = []
    for p in PLACEMENTS:
        for transport in ("HTTP", "stdio"):
            data = eras[p].get(transport)
            if not isinstance(data, dict):
                continue
            def at(client, era, width):
                return data.get((client, era), {}).get(width)
            parts = []
            for width, label in ((1, "sequential"), (64, "64 in flight")):
                modern, legacy = at("this client", "2026-07-28", width), at("this client", "2025-11-25", width)
                sdk_modern = at("SDK v2 client", "2026-07-28", width)
                sdk_legacy = at("SDK v2 client", "2025-11-25", width)
                if not modern or not legacy:
                    continue
                cost = legacy / modern
                text = (f"{label}: a 2026-07-28 call takes {cost:.2f} times a 2025-11-25 one "
                        f"({'met' if cost <= 1.0 else 'not met'})")
                if sdk_modern and sdk_legacy:
                    text += f", the SDK v2 client's {sdk_legacy / sdk_modern:.2f} times"
                cpu = data.get(("cpu", ""), {}).get(width)
                if cpu:
                    text += (f"; this process's CPU per call {cpu[0]:.1f} µs in 2026-07-28 against "
                             f"{cpu[1]:.1f} µs in 2025-11-25")
                if sdk_modern and transport == "HTTP":
                    gain = modern / sdk_modern
                    text += (f"; {gain:.2f} times the SDK v2 client's calls per second "
                             f"({'met' if gain >= 2.0 else 'not met'})")
                parts.append(text)
            if parts:
                verdicts.append(f"- {p}, {transport}: " + "; ".join(parts) + ".")
    if verdicts:
        md += ["Against the aims (where the SDK v2 client's own two eras differ as much, the "
               "difference is the server's cost per request in each era, not the client's):", ""]
        md += verdicts + [""]

    # Engine.
    engine = {p: parse_rates(args.logs, p, "engine") | parse_rates(args.logs, p, "bare") for p in PLACEMENTS}
    names = {"engine": "engine (vesk::transport)", "bare": "bare libcurl multi loop",
             "executor": "engine on the caller's executor"}
    engine_png = plot.lines("engine", "HTTP engine against bare libcurl, nginx keep-alive (higher is better)",
                            "requests/s", [(PLACEMENTS[p], {names.get(k, k): v for k, v in engine[p].items()})
                                           for p in PLACEMENTS])
    asyncs = {p: parse_rates(args.logs, p, "async-post") | parse_rates(args.logs, p, "async-bare")
              for p in PLACEMENTS}
    rows = []
    for p in PLACEMENTS:
        for loop, name in (("engine", "engine"), ("executor", "engine, caller's executor")):
            for w in sorted(engine[p].get(loop, {})):
                e, b = engine[p][loop][w], engine[p].get("bare", {}).get(w)
                rows.append([p, name, w, fmt(e), fmt(b), ratio(e, b)])
        for loop, name in (("async", "async_post"), ("executor", "async_post, caller's executor")):
            for w in sorted(asyncs[p].get(loop, {})):
                a, b = asyncs[p][loop][w], asyncs[p].get("bare", {}).get(w)
                rows.append([p, name, w, fmt(a), fmt(b), ratio(a, b)])
    md += ["## The engine against bare libcurl", "",
           "GET of a small file from nginx over keep-alive connections: the engine (libcurl multi "
           "in socket-action mode on an Asio reactor) beside a bare `curl_multi_poll` loop started "
           "right after it; `async_post` (the call MCP's HTTP transport makes, on the shared "
           "engine) beside a bare loop posting the same request. The \"caller's executor\" rows "
           "run the engine on an executor that the measuring thread runs "
           "(`TransportOptions::executor`; for `async_post`, `RequestOptions::engine_executor` set "
           "to the awaiting coroutine's executor) instead of its own I/O thread: the engine loop "
           "starts each request from the last one's `on_complete`, so it crosses no thread in "
           "either layout, while `async_post` crosses two threads per call on the shared engine and"
           " none on the executor's. Medians of three runs; each bare loop ran right beside the "
           "loop it is compared with.", "",
           f"![engine against bare libcurl]({engine_png})", "",
           table(["placement", "loop", "in flight", "requests/s", "bare libcurl requests/s", "ratio"], rows), ""]

    # Event-stream framer.
    sse = {p: parse_sse(args.logs, p) for p in PLACEMENTS}
    sse_png = plot.bars("sse", "event-stream framer against memchr (higher is better)", "MB/s",
                        [(PLACEMENTS[p], {k: v for k, v in (sse[p] or {}).items()
                                          if k in ("memchr line split", "event-stream framer")})
                         for p in PLACEMENTS])
    rows = [[p, fmt(s["memchr line split"]), fmt(s["event-stream framer"]),
             ratio(s["event-stream framer"], s["memchr line split"])] for p, s in sse.items() if s]
    size = next((s for s in sse.values() if s), None)
    md += ["## Event-stream framer against memchr", "",
           "Framing a generated event stream"
           + (f" ({size['MiB']:.0f} MiB, {size['events']:,} events)" if size else "")
           + " fed in 16 KiB chunks, strict UTF-8 checks included, beside splitting the same bytes "
           "at line feeds with `memchr`; medians of five repetitions, bytes per second of CPU time "
           "as Google Benchmark reports them.", "",
           f"![framer against memchr]({sse_png})", "",
           table(["placement", "memchr MB/s", "framer MB/s", "ratio"], rows), ""]

    # Many sessions.
    sessions = {p: parse_sessions(args.logs, p) for p in PLACEMENTS}
    sessions_png = plot.lines(
        "sessions", "calls per second, 64 in flight over N open sessions (higher is better)",
        "calls/s", [(PLACEMENTS[p], {(kind if "sessions" in kind else f"{kind} sessions"): data.get("rates", {})
                                     for kind, data in sessions[p].items() if kind != "skipped"})
                    for p in PLACEMENTS],
        xlabel="sessions open", xrange="[0.7:15000]")
    rows, rate_rows = [], []
    for p in PLACEMENTS:
        for kind, data in sessions[p].items():
            if kind == "skipped":
                continue
            c = data.get("cost")
            if c:
                rows.append([p, kind, fmt(c["threads"], 2), fmt(c["fds"], 2), fmt(c["rss"], 1),
                             fmt(c["live"], 1), fmt(c["peer"], 0) if kind.startswith("stdio") else "–",
                             fmt(c["open"], 2),
                             fmt(c["call"], 2), fmt(c["close"], 2), data.get("after", "–")])
            rates = data.get("rates", {})
            if rates:
                rate_rows.append([p, kind] + [fmt(rates.get(n)) for n in (1, 10, 100, 1000, 10000)])
    md += ["## Many sessions at once", "",
           "1,000 stdio sessions (children running the stdio benchmark's peer) and 1,000 HTTP "
           "sessions (nginx answering each request with its own id), each opened (constructed and "
           "initialized) through `MCPClient`, called once and closed. Threads, descriptors and "
           "resident memory are what this process gains per open session (the peers' own memory "
           "beside it for stdio); times are means per session. Then 64 calls stay in flight, "
           "spread over the first N open sessions. After closing, every count must be back at "
           "its level before the sessions. The \"stdio on one io_context\" rows open the stdio "
           "sessions on one `io_context` that the measuring thread runs "
           "(`StdioClientConfig::executor`): no session starts a thread, the handshakes are all in "
           "flight at once, and every call is awaited there. 10,000 such sessions need about "
           "50,000 descriptors, more than the hard limit here, so that row is skipped with a line "
           "saying so. The \"http on one io_context\" rows do the same with 1,000 and 10,000 HTTP sessions on one `io_context` (`MCPClientConfig::executor`) "
           "against the same nginx, beside 1,000 HTTP sessions of the default layout in the same run: "
           "every session's requests go through that context's one engine and share its keep-alive "
           "connections, and the handshakes are kept 64 in flight; both kinds of HTTP rows come from the "
           "run `sessions-http-executor`, the stdio rows from the run `sessions`. nginx answers the GET of the "
           "event stream with 405, so that no session keeps reopening it. Live "
           "heap is what `mallinfo2` counts as allocated (`uordblks`), beside resident memory, "
           "which the allocator may keep after closing; after closing, its growth per session is "
           "what a closed session left behind.", "",
           f"![calls per second as sessions grow]({sessions_png})", "",
           table(["placement", "kind", "threads", "descriptors", "resident KiB", "live heap KiB", "peer KiB",
                  "open ms", "call ms", "close ms", "after closing"], rows), "",
           table(["placement", "kind", "1 session", "10", "100", "1,000", "10,000"], rate_rows), ""]
    notes = sorted({line for p in PLACEMENTS for line in sessions[p].get("skipped", [])})
    if notes:
        md += ["Skipped in this run, as the benchmark printed it:", ""] + [f"- {n}" for n in notes] + [""]

    # What the profiles showed: prose, not measured by this run.
    md += [
        "## Where the time goes",
        "",
        "Seen with `perf record`, `strace -f` and the scheduler's switch events on the "
        "benchmarks above.",
        "",
        "- A call crosses threads twice: from the caller's thread to the session's worker "
        "(stdio) or to the engine's I/O thread (HTTP), and back. A bare loop does its I/O on "
        "its own thread and crosses none. Each crossing is a wake-up, about 10 µs pinned on "
        "these machines and tens of microseconds across CPUs: that is most of the gap to the "
        "bare loops for one call at a time.",
        "- Blocking calls, pinned: the thread that finishes a call keeps the caller's "
        "`io_context` counted busy until its hand-over has returned, so that the context cannot"
        " be destroyed under it. On one CPU the woken caller runs first, finds its context "
        "still busy, sleeps, and is woken once more when the count drops, which a coroutine in "
        "a loop never meets (its own frame keeps the context busy). Unpinned, both threads run "
        "at once and a blocking call costs what an awaited one does. Code that makes many calls"
        " in a row gets the coroutine figure by awaiting them in one coroutine, also under a "
        "single `run_sync`.",
        "- Stdio: the pipe read that follows a request comes back `EAGAIN` once per call. Asio "
        "1.22 tries every read on a descriptor before it waits (on a socket it learns when that"
        " is futile, on a pipe it does not), and waiting without the read costs an `epoll_ctl` "
        "instead: one system call either way.",
        "- The engine with many requests in flight, unpinned: its I/O thread is busy all the "
        "time (about 21 ready sockets per `epoll_wait` at 64 in flight) and spends about 35 µs "
        "of CPU per request against the bare loop's 24 to 30 µs, most of the difference in the "
        "kernel. Its requests leave one at a time between socket events, so nginx on the other "
        "CPU is woken about once per request; the bare loop's batches wake it about every other"
        " request.",
        "",
    ]

    (args.out / "performance.md").write_text("\n".join(md))


if __name__ == "__main__":
    main()
