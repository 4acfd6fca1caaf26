#!/usr/bin/env python3
"""Records the system audio with tambrel, telling every outcome apart.
Usage: python3 record.py OUT.caf [SECONDS]    (default 5 s; TAMBREL=/path/to/tambrel)
Prints one last line "result: ..." and exits 0 when OUT.caf was finished."""
import os, signal, subprocess, sys, threading, time

READY_TIMEOUT_S = 10  # READY takes 1-2 s on an idle PulseAudio virtual output
STOP_TIMEOUT_S = 7    # tambrel's own watchdog ends it 5 s after SIGTERM

def main():
    if len(sys.argv) < 2:
        sys.exit("usage: python3 record.py OUT.caf [SECONDS]")
    out, seconds = sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    # stdout stays open and read while recording: tambrel stops when nobody reads it.
    try:
        proc = subprocess.Popen([os.environ.get("TAMBREL", "tambrel"), "--out", out],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    except OSError as err:
        print("result: failed: cannot run tambrel:", err); return 1
    ready, stream_stopped, errors = threading.Event(), threading.Event(), []

    def read_stdout():
        for line in proc.stdout:
            if line == "READY\n":
                ready.set()

    def read_stderr():
        for line in proc.stderr:
            errors.append(line.rstrip("\n"))
            print("tambrel:", errors[-1], file=sys.stderr)  # show the user what it says
            if line.startswith("ERROR: stream stopped: "):
                stream_stopped.set()  # the server went away for more than 10 s; the file holds what came before

    readers = [threading.Thread(target=f, daemon=True) for f in (read_stdout, read_stderr)]
    [t.start() for t in readers]

    def stop():  # SIGTERM; a stop before READY leaves no file. Status, or None if it hung.
        proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            proc.kill(); proc.wait()

    def result(code, text):
        for t in readers:
            t.join(1)  # the last lines arrive before the pipes close
        print("result:", text)
        return code

    deadline = time.monotonic() + READY_TIMEOUT_S
    while not ready.wait(0.05) and proc.poll() is None and time.monotonic() < deadline:
        pass
    if not ready.is_set():
        if proc.poll() is None:
            stop()
            return result(1, "failed: no READY within %d s" % READY_TIMEOUT_S)
        why = {64: "bad command line (a bug in this host)", 2: "could not start",
               3: "could not create the file"}.get(proc.returncode, "ended before READY")
        return result(1, "failed: %s, status %d: %s" % (why, proc.returncode, (errors or ["-"])[-1]))

    try:  # record until the time is up, the stream stops by itself, or Ctrl-C
        stream_stopped.wait(seconds)
    except KeyboardInterrupt: pass
    if proc.poll() is not None:  # it ended by itself: a crash, or it saw the host go away
        return result(1, "failed: tambrel ended while recording, status %d" % proc.returncode)
    asked = time.monotonic()
    status = stop()
    if status is None:
        return result(1, "failed: no exit after SIGTERM; the file is readable but unfinished")
    if status != 0:  # negative: killed by that signal
        return result(1, "failed: stop ended with status %d; the file may lack its end" % status)
    if time.monotonic() - asked >= 4.9:
        return result(1, "failed: the 5 s watchdog ended it; the file is readable, maybe not finished")
    if stream_stopped.is_set():
        return result(0, "finished early: the sound server went away; %s holds what came before" % out)
    gaps = sum(e.startswith("ERROR: append failed: ") for e in errors)
    return result(0, "finished: %s" % out + (", %d write failure(s) left silence" % gaps if gaps else ""))

if __name__ == "__main__":
    sys.exit(main())
