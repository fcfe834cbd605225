#!/usr/bin/env python3
"""A SIGTERM stop of qo_core on demo/config.json (display left out) posting to the event sink, with its
log also posted over HTTP ("log"."http") to a log server on 127.0.0.1 that answers each line at once,
after 1.5 s, or never; the baseline is the same run without a log server. Prints, per case, the time
from SIGTERM to the end of the process, the exit status, and whether the server received qo_core.log
whole, or the line that counts what was not sent.

    /usr/bin/python3 bench/road/log_server_stop.py --build build [--level 3] [--seconds 15]
"""
import argparse
import http.server
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CASES = ("none", "at once", "after 1.5 s", "never")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LogServer:
    """Answers POST "/log" as `case` says and keeps every body it read."""

    def __init__(self, case):
        self.bodies = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if case == "never":
                    time.sleep(3600)  # a daemon thread: it goes with the script
                if case == "after 1.5 s":
                    time.sleep(1.5)
                server.bodies.append(body)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        self.port = self.http.server_address[1]
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def received(self):
        return b"".join(body + b"\n" for body in self.bodies)


def run(build, case, level, seconds):
    work = tempfile.mkdtemp(prefix="qo-logstop-")
    for shared in ("demo", "syntaxes"):
        os.symlink(os.path.join(ROOT, shared), os.path.join(work, shared))
    os.makedirs(os.path.join(work, "demo-output", "clips"))
    config = json.load(open(os.path.join(ROOT, "demo", "config.json")))
    sink_port = free_port()
    config["webserver"]["port"] = free_port()
    config["eventposters"][0]["url"] = "http://127.0.0.1:%d/events" % sink_port
    config["outputs"] = []
    for network in config["networks"]:
        network["destinations"] = [d for d in network["destinations"] if d != "view"]
    config["log"] = {"file": True, "level": level, "sender": "qo_core-demo"}
    server = None
    if case != "none":
        server = LogServer(case)
        config["log"].update({"ip": "127.0.0.1", "port": server.port, "http": True})
    with open(os.path.join(work, "config.json"), "w") as out:
        json.dump(config, out)
    sink = subprocess.Popen([os.path.join(build, "tools", "event_sink", "event_sink"), "--port", str(sink_port),
                             "--out", os.path.join(work, "demo-output", "events")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    load = os.getloadavg()[0]
    core = subprocess.Popen([os.path.join(build, "src", "qo_core"), "config.json"], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    began = time.monotonic()
    core.send_signal(signal.SIGTERM)
    try:
        status = core.wait(timeout=300)
    except subprocess.TimeoutExpired:
        core.kill()
        status = "killed after 300 s"
    stop = time.monotonic() - began
    sink.terminate()
    sink.wait()
    log = open(os.path.join(work, "qo_core.log"), "rb").read()
    result = {"case": case, "load": round(load, 1), "stop_s": round(stop, 2), "status": status,
              "log_lines": log.count(b"\n")}
    if server:
        result["received_whole"] = server.received() == log
        result["lines_received"] = server.received().count(b"\n")
        result["not_sent"] = [line.decode(errors="replace") for line in log.splitlines() if b"were not sent" in line]
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--level", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=15)
    args = parser.parse_args()
    for case in CASES:
        print(json.dumps(run(os.path.abspath(args.build), case, args.level, args.seconds)), flush=True)


if __name__ == "__main__":
    main()
