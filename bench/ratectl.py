#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Bitrate mode (-V) on several cores against one libtheora encoder, as a Markdown table.

usage: bench/ratectl.py [--seconds S] [--rates 500,1500,4000] [--clips detail720,...] [--jobs N]
                        [--speed-rounds N] [--ogvmill PATH] [--serial PATH] [--before PATH]
                        [--intervals]

Clips (lavfi, 30 fps, made once in /tmp as lossless FFV1): detail360/720/1080 (testsrc2 with
temporal grain), screen720 (testsrc: flat areas and a moving counter), motion720 (mandelbrot
zoom, every block moves), static720 (one grainy testsrc2 picture held). Each is encoded at
every rate by ogvmill (segments on every core) and by build/tests/ogvmill_serial (the same
program with one encoder for the whole stream). A row: the rate error of the Theora packets
against the target for both, the last segment's rate against its share, the average PSNR-Y
(libtheora's decoder, ffmpeg's psnr filter against the source), the largest PSNR-Y jump from one picture to the next
at a segment start (segments of 64 pictures at -K 64) against the serial encoder's largest at a
keyframe, and per clip the BD-rate of the segments against the serial encoder (PSNR-Y, a cubic
fit of log rate, or quadratic with three rates). --before PATH adds another build's segments
(say, of the commit before a change) to the rate, PSNR and jump columns. --intervals lists what
each interval of 64 pictures spent against its share, for every run. Speed: the 720p detail clip in quality mode and
at -V 1500 on every core, alternating, median wall time of --speed-rounds rounds. The serial
encoder's results are kept in /tmp for the same build of it.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SEGMENT = 64  # pictures in a segment at -K 64 (a warm-up in bitrate mode)
CLIPS = {
    "detail360": ("640x360", "testsrc2=size={s}:rate=30,noise=alls=4:allf=t"),
    "detail720": ("1280x720", "testsrc2=size={s}:rate=30,noise=alls=4:allf=t"),
    "detail1080": ("1920x1080", "testsrc2=size={s}:rate=30,noise=alls=4:allf=t"),
    "screen720": ("1280x720", "testsrc=size={s}:rate=30"),
    "motion720": ("1280x720", "mandelbrot=size={s}:rate=30"),
    "static720": ("1280x720", "testsrc2=size={s}:rate=30,noise=alls=6,trim=end_frame=1,"
                              "loop=loop=-1:size=1,setpts=N/30/TB"),
}


def clip(name, seconds):
    size, graph = CLIPS[name]
    path = f"/tmp/ogvmill-ratectl-{name}-{seconds:g}s.nut"
    if not os.path.exists(path):
        print(f"making {path}", file=sys.stderr)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", graph.format(s=size),
                        "-t", str(seconds), "-pix_fmt", "yuv420p", "-c:v", "ffv1", path + ".tmp.nut"],
                       check=True)
        os.rename(path + ".tmp.nut", path)
    return path


def packets(path, pictures):
    """(size, keyframe) of every picture (0 bytes for a repeat, which ffprobe does not list)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts,size,flags", "-of", "csv=p=0", path],
                         check=True, capture_output=True, text=True).stdout
    res = [(0, False)] * pictures
    for line in out.split():
        pts, size, flags = line.split(",")[:3]
        if 0 <= int(pts) < pictures:  # the time base is the frame rate's
            res[int(pts)] = (int(size), "K" in flags)
    return res


def psnr_y(path, source, size):
    """PSNR-Y of every picture: decoded by libtheora (GStreamer's theoradec; FFmpeg's own decoder
    gave some of these streams, serial ones too, 20 dB less), against the source."""
    stats = path + ".psnr"
    gst = subprocess.Popen(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "oggdemux",
                            "!", "theoradec", "!", "videoconvert", "!", "video/x-raw,format=I420",
                            "!", "fdsink", "fd=1"], stdout=subprocess.PIPE)
    subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size,
                    "-r", "30", "-i", "-", "-i", source, "-lavfi",
                    f"[0:v][1:v]psnr=stats_file={stats}", "-f", "null", "-"],
                   stdin=gst.stdout, check=True)
    gst.wait()
    vals = []
    for line in open(stats):
        v = line.split("psnr_y:")[1].split()[0]
        vals.append(99.0 if v == "inf" else float(v))
    os.remove(stats)
    return vals


def measure(prog, source, rate, out, seconds, size):
    subprocess.run([prog, source, "-V", str(rate), "-o", out], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pk = packets(out, round(seconds * 30))
    ps = psnr_y(out, source, size)
    n = len(pk)
    kbps = sum(s for s, _ in pk) * 8 / (n / 30) / 1000
    last0 = (n - 1) // SEGMENT * SEGMENT
    last = sum(s for s, _ in pk[last0:]) * 8 / ((n - last0) / 30) / 1000
    seg_jump = max((ps[i] - ps[i - 1] for i in range(SEGMENT, len(ps), SEGMENT)), default=0)
    seg_dip = min((ps[i] - ps[i - 1] for i in range(SEGMENT, len(ps), SEGMENT)), default=0)
    key_jump = max((ps[i] - ps[i - 1] for i in range(1, min(n, len(ps))) if pk[i][1]), default=0)
    share = rate * 1000 / 8 / 30  # bytes a picture
    intervals = [sum(s for s, _ in pk[i:i + SEGMENT]) / (share * len(pk[i:i + SEGMENT]))
                 for i in range(0, n, SEGMENT)]
    os.remove(out)
    return {"kbps": kbps, "err": kbps / rate - 1, "last": last / rate - 1, "intervals": intervals,
            "psnr": sum(ps) / len(ps), "seg_jump": seg_jump, "seg_dip": seg_dip,
            "key_jump": key_jump}


def polyfit(xs, ys, deg):
    """Least-squares polynomial coefficients, lowest power first."""
    n = deg + 1
    m = [[sum(x ** (i + j) for x in xs) for j in range(n)] + [sum(y * x ** i for x, y in zip(xs, ys))]
         for i in range(n)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                m[r] = [a - f * b for a, b in zip(m[r], m[c])]
    return [m[i][n] / m[i][i] for i in range(n)]


def integral(coef, lo, hi):
    return sum(c / (i + 1) * (hi ** (i + 1) - lo ** (i + 1)) for i, c in enumerate(coef))


def bd_rate(ref, test):
    """Bjøntegaard rate difference of test against ref, lists of (kbps, psnr)."""
    if len(ref) < 2:
        return float("nan")
    deg = min(3, len(ref) - 1)
    fit = lambda pts: polyfit([p for _, p in pts], [math.log(r) for r, _ in pts], deg)
    lo = max(min(p for _, p in ref), min(p for _, p in test))
    hi = min(max(p for _, p in ref), max(p for _, p in test))
    if hi <= lo:
        return float("nan")
    diff = (integral(fit(test), lo, hi) - integral(fit(ref), lo, hi)) / (hi - lo)
    return math.exp(diff) - 1


def speed(prog, source, rounds):
    times = {"quality": [], "-V 1500": []}
    out = "/tmp/ogvmill-ratectl-speed.ogv"
    for _ in range(rounds):
        for name, args in (("quality", []), ("-V 1500", ["-V", "1500"])):
            start = time.perf_counter()
            subprocess.run([prog, source, *args, "-o", out], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times[name].append(time.perf_counter() - start)
    os.remove(out)
    ratios = [q / v for q, v in zip(times["quality"], times["-V 1500"])]
    return statistics.median(times["quality"]), statistics.median(times["-V 1500"]), \
        statistics.median(ratios)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rates", default="500,1500,4000")
    ap.add_argument("--clips", default=",".join(CLIPS))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--speed-rounds", type=int, default=3)
    ap.add_argument("--ogvmill", default=os.path.join(ROOT, "build", "ogvmill"))
    ap.add_argument("--serial", default=os.path.join(ROOT, "build", "tests", "ogvmill_serial"))
    ap.add_argument("--before")
    ap.add_argument("--intervals", action="store_true")
    a = ap.parse_args()
    rates = [int(r) for r in a.rates.split(",")]
    names = a.clips.split(",")
    sources = {n: clip(n, a.seconds) for n in names}
    kinds = ("serial", "segments") + (("before",) if a.before else ())
    work = [(n, r, kind) for n in names for r in rates for kind in kinds]

    def run(job):
        n, r, kind = job
        prog = {"serial": a.serial, "segments": a.ogvmill, "before": a.before}[kind]
        return job, measure(prog, sources[n], r, f"/tmp/ogvmill-ratectl-{n}-{r}-{kind}.ogv",
                            a.seconds, CLIPS[n][0])

    # The serial encoder runs on one core: a few at once, the segment runs alone after them. Its
    # results are kept for the same build of it (most runs change only the segments).
    st = os.stat(a.serial)
    cache_path = f"/tmp/ogvmill-ratectl-serial-{st.st_size}-{st.st_mtime_ns}.json"
    cache = json.load(open(cache_path)) if os.path.exists(cache_path) else {}
    key = lambda job: f"{job[0]}/{job[1]}/{a.seconds:g}"
    results = {w: cache[key(w)] for w in work
               if w[2] == "serial" and "intervals" in cache.get(key(w), {})}
    with ThreadPoolExecutor(a.jobs) as pool:
        for job, m in pool.map(run, [w for w in work if w[2] == "serial" and w not in results]):
            results[job] = cache[key(job)] = m
    with open(cache_path + ".tmp", "w") as f:
        json.dump(cache, f)
    os.rename(cache_path + ".tmp", cache_path)
    for w in work:
        if w[2] != "serial":
            results[w] = run(w)[1]

    cols = "serial / segments" + (" / before" if a.before else "")
    print(f"| clip | kbit/s | rate error {cols} | last segment {cols} | PSNR-Y {cols} "
          f"| largest rise (fall) at a segment start, segments{' / before' if a.before else ''} "
          f"| serial's largest keyframe rise | BD-rate vs serial, {cols[9:]} |")
    print("|---|---|---|---|---|---|---|---|")
    for n in names:
        ref = [(results[(n, r, "serial")]["kbps"], results[(n, r, "serial")]["psnr"]) for r in rates]
        seg = [(results[(n, r, "segments")]["kbps"], results[(n, r, "segments")]["psnr"])
               for r in rates]
        bd = f"{100 * bd_rate(ref, seg):+.2f} %"
        if a.before:
            old = [(results[(n, r, "before")]["kbps"], results[(n, r, "before")]["psnr"])
                   for r in rates]
            bd += f" / {100 * bd_rate(ref, old):+.2f} %"
        for i, r in enumerate(rates):
            row = [results[(n, r, k)] for k in kinds]
            s = row[0]
            pct = lambda key: " / ".join(f"{100 * m[key]:+.1f} %" for m in row)
            psnr = " / ".join(f"{m['psnr']:.2f}" for m in row)
            jumps = " / ".join(f"{m['seg_jump']:+.2f} ({m['seg_dip']:+.2f})" for m in row[1:])
            print(f"| {n} | {r} | {pct('err')} | {pct('last')} | {psnr} "
                  f"| {jumps} dB | {s['key_jump']:+.2f} dB "
                  f"| {'' if i else bd} |")
    print()
    for n in names:
        e = [statistics.mean(abs(results[(n, r, k)]["err"]) for r in rates) for k in kinds]
        print(f"{n}: mean |rate error| {cols}: " + " / ".join(f"{100 * x:.1f} %" for x in e))
    if a.intervals:
        print(f"\nWhat each interval of {SEGMENT} pictures spent, against its share:")
        for w in work:
            print(f"- {w[0]} {w[1]} {w[2]}: " + " ".join(f"{x:.2f}" for x in results[w]["intervals"]))
    if a.speed_rounds > 0 and "detail720" in sources:
        q, v, ratio = speed(a.ogvmill, sources["detail720"], a.speed_rounds)
        print(f"\nSpeed, detail720, every core: quality mode {q:.2f} s, -V 1500 {v:.2f} s, "
              f"-V speed / quality speed {ratio:.2f} (median of {a.speed_rounds} alternating rounds)")


if __name__ == "__main__":
    main()
