#!/usr/bin/env python3
"""demo/road.mp4 read once and unpaced ("restart" 0, "pacing" false) through the demo detector, reader and
builder into the event sink: frames read a second, frames the balancer passed on uninferred, and the
vehicles with exactly one event. With --baseline, another build's qo_core runs in turn in every round.

    /usr/bin/python3 bench/road/unpaced_file.py --build build [--baseline OTHER/qo_core] [--rounds 2]
"""
import argparse
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import time
from collections import Counter

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FRAMES = 1500


def stamp(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")


def configure(folder, port, sink_port):
    for shared in ("demo", "syntaxes"):
        os.symlink(os.path.join(ROOT, shared), os.path.join(folder, shared))
    os.makedirs(os.path.join(folder, "demo-output", "clips"))
    config = json.load(open(os.path.join(ROOT, "demo", "config.json")))
    config["webserver"]["port"] = port
    # Debug: one line for each frame the balancer passes on, saying whether it was skipped.
    config["log"] = {"file": True, "level": 3}
    config["eventposters"][0]["url"] = f"http://127.0.0.1:{sink_port}/events"
    config["sources"][0].update({"restart": 0, "pacing": False})
    config["outputs"] = []
    config["networks"][1]["destinations"] = ["lane1"]
    json.dump(config, open(os.path.join(folder, "config.json"), "w"))


def run(binary, sink, folder, port=18180, sink_port=18191):
    configure(folder, port, sink_port)
    server = subprocess.Popen([sink, "--port", str(sink_port), "--out", os.path.join(folder, "events")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        subprocess.run([binary, "config.json"], cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=900, check=True)
    finally:
        server.terminate()
        server.wait()
    log = open(os.path.join(folder, "qo_core.log")).read().splitlines()
    start = next(stamp(l) for l in log if "Starting producer road" in l)
    end = next(stamp(l) for l in log if "End of stream" in l)
    seconds = (end - start).total_seconds()
    skipped = sum(1 for l in log if "LoadBalancer pop" in l and "skip: 1" in l)
    plates = {json.loads(l)["text"] for l in open(os.path.join(ROOT, "demo", "road.truth.jsonl"))}
    events = Counter()
    stored = os.path.join(folder, "events", "events.jsonl")
    if os.path.exists(stored):
        for line in open(stored):
            event = json.loads(line)
            if event.get("evts"):
                events[event["evts"][0]["num"]] += 1
    exact = sum(1 for plate in plates if events[plate] == 1)
    return (f"read {FRAMES / seconds:.1f} frames/s, skipped {skipped} of {FRAMES}, inferred "
            f"{(FRAMES - skipped) / seconds:.1f} frames/s, exactly one event for {exact} of {len(plates)} vehicles")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--baseline", help="another build's qo_core, run in turn in every round")
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    binaries = [("this build", os.path.join(args.build, "src", "qo_core"))]
    if args.baseline:
        binaries.insert(0, ("baseline", args.baseline))
    sink = os.path.join(args.build, "tools", "event_sink", "event_sink")
    print(f"load average at start: {os.getloadavg()[0]:.1f}")
    for round_ in range(args.rounds):
        for name, binary in binaries:
            folder = tempfile.mkdtemp(prefix="unpaced-")
            try:
                print(f"round {round_ + 1}, {name}: {run(os.path.abspath(binary), sink, folder)}", flush=True)
            finally:
                shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
