#!/usr/bin/env python3
"""Reads what bench/pulse/standby-probe recorded and prints how each reader
heard the move. The player plays a frame counter (left: position & 0x3fff,
right: position >> 14, both + 1; zero is silence), so every frame says which
played frame it is."""
import struct
import sys

RATE = 48000


def make_counter(path, seconds):
    with open(path, "wb") as out:
        frames = RATE * int(seconds)
        out.write(b"".join(struct.pack("<hh", (i & 0x3FFF) + 1, (i >> 14) + 1) for i in range(frames)))


def make_witness(path, seconds, channel):
    """A counter in one channel only, the other silent: the moving player's
    (left, the position & 0x3fff) and the witness's on the new output (right,
    the position >> 4), which mix without touching each other."""
    with open(path, "wb") as out:
        frames = RATE * int(seconds)
        if channel == "left":
            out.write(b"".join(struct.pack("<hh", (i & 0x3FFF) + 1, 0) for i in range(frames)))
        else:
            out.write(b"".join(struct.pack("<hh", 0, (i >> 6) + 1) for i in range(frames)))


def witness_report(out, moved_ns):
    """Where the standby's first audio of the moved player after the move
    plays, by the witness's own clock, against where the standby's timing
    reports place it."""
    data = open(f"{out}/standby.raw", "rb").read()
    frames = list(struct.iter_unpack("<hh", data[: len(data) // 4 * 4]))
    raw_to_stream, reports, _ = timeline(f"{out}/standby.txt")
    played = [(int(f[1]), int(f[2])) for f in (l.split() for l in open(f"{out}/player.txt")) if f[0] == "P"]
    moved_at = next((int(f[1]) for f in (l.split() for l in open(f"{out}/player.txt")) if f[0] == "M"), None)
    for i, (left, right) in enumerate(frames):
        wall = wall_of(reports, raw_to_stream[i], moved_ns + 1e9)
        if wall < moved_ns - 3e9 or left == 0 or right == 0:
            continue
        witness = (right - 1) * 64
        # The witness's clock: when it played that frame.
        at = next((ns for ns, frame in played if frame >= witness), None)
        before = [(ns, frame) for ns, frame in played if frame < witness]
        if at is None or not before:
            continue
        ns0, f0 = before[-1]
        at = ns0 + (witness - f0) / RATE * 1e9
        print(f"moved player's first frame on the new output: plays at {(at - moved_ns) / 1e6:+.1f} ms by the "
              f"witness, the standby's reports place it at {(wall - moved_ns) / 1e6:+.1f} ms "
              f"(off by {(wall - at) / 1e6:+.1f} ms)")
        return


def positions(path):
    data = open(path, "rb").read()
    out = []
    for left, right in struct.iter_unpack("<hh", data[: len(data) // 4 * 4]):
        out.append(None if left == 0 and right == 0 else (left - 1) + ((right - 1) << 14))
    return out


def timeline(txt):
    """Stream frame index (holes counted) of each raw frame, and the reports:
    (ns, frames captured by then on the stream's own count)."""
    raw_to_stream = []
    reports = []
    moves = []
    received = 0
    for line in open(txt):
        fields = line.split()
        if not fields:
            continue
        if fields[0] == "R":
            frames, hole = int(fields[2]), int(fields[3])
            if not hole:
                raw_to_stream.extend(range(received, received + frames))
            received += frames
        elif fields[0] == "T":
            ns, write_index = int(fields[1]), int(fields[2])
            source_usec, sink_usec = int(fields[4]), int(fields[5])
            captured = write_index / 4 + (source_usec - sink_usec) * RATE / 1e6
            reports.append((ns, captured, sink_usec))
        elif fields[0] == "M":
            moves.append((int(fields[1]), fields[2]))
    return raw_to_stream, reports, moves


def wall_of(reports, frame, near_ns):
    """Where the report nearest `near_ns` puts a stream frame, in ns."""
    ns, captured, _ = min(reports, key=lambda r: abs(r[0] - near_ns))
    return ns - (captured - frame) / RATE * 1e9


def main():
    if sys.argv[1] == "--make-witness":
        make_witness(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    if sys.argv[1] == "--witness":
        witness_report(sys.argv[2], int(sys.argv[3]))
        return
    if sys.argv[1] == "--make-counter":
        make_counter(sys.argv[2], sys.argv[3])
        return
    out, moved_ns = sys.argv[1], int(sys.argv[2])
    print(f"move at {moved_ns / 1e9:.3f} s (monotonic)")
    heard = {}
    for name in ("recording", "standby"):
        pos = positions(f"{out}/{name}.raw")
        raw_to_stream, reports, moves = timeline(f"{out}/{name}.txt")
        walls = [wall_of(reports, raw_to_stream[i], moved_ns + 1e9) for i in range(len(pos))]
        heard[name] = (pos, walls)
        before = [i for i in range(len(pos)) if walls[i] < moved_ns and pos[i] is not None]
        after = [i for i in range(len(pos)) if walls[i] >= moved_ns and pos[i] is not None]
        print(f"{name}: {len(pos)} frames, moves {[(round((m[0] - moved_ns) / 1e6), m[1]) for m in moves]}")
        if before:
            i = before[-1]
            print(f"  last counter before the move: {pos[i]} at {(walls[i] - moved_ns) / 1e6:+.1f} ms")
        if after:
            i = after[0]
            print(f"  first counter after the move: {pos[i]} at {(walls[i] - moved_ns) / 1e6:+.1f} ms")
        sinks = [(round((r[0] - moved_ns) / 1e6), round(r[2] / 1e3)) for r in reports if r[0] > moved_ns]
        print(f"  sink_usec (ms) at the reports after the move: {sinks[:6]}")
    # What the player says it played when: the listener's timeline.
    played = [(int(f[1]), int(f[2]), int(f[3])) for f in (l.split() for l in open(f"{out}/player.txt")) if f[0] == "P"]
    for name in ("recording", "standby"):
        pos, walls = heard[name]
        after = [i for i in range(len(pos)) if walls[i] >= moved_ns and pos[i] is not None]
        if not after:
            continue
        c = pos[after[0]]
        at = next((ns for ns, frame, _ in played if frame >= c), None)
        if at is not None:
            print(f"{name}: counter {c} played at {(at - moved_ns) / 1e6:+.1f} ms by the player "
                  f"(its reports place it at {(walls[after[0]] - moved_ns) / 1e6:+.1f} ms)")
    around = [((ns - moved_ns) / 1e6, frame, sink // 1000) for ns, frame, sink in played
              if -200e6 < ns - moved_ns < 400e6]
    print("player around the move (ms, frame playing, sink ms):", [(round(a), b, c) for a, b, c in around])
    ref = positions(f"{out}/reference.raw")
    jumps = [(i, ref[i - 1], ref[i]) for i in range(1, len(ref))
             if ref[i] is not None and ref[i - 1] is not None and ref[i] != ref[i - 1] + 1]
    first = next((i for i, p in enumerate(ref) if p is not None), None)
    print(f"reference: {len(ref)} frames, first counter {ref[first] if first is not None else None}, "
          f"jumps {[(i, a, b, b - a - 1) for i, a, b in jumps[:4]]}")
    # The standby's audio from the move on against the reference's.
    sb_pos, sb_walls = heard["standby"]
    after = [i for i in range(len(sb_pos)) if sb_walls[i] >= moved_ns and sb_pos[i] is not None]
    if after:
        start = after[0]
        index = {p: i for i, p in enumerate(ref) if p is not None}
        j = index.get(sb_pos[start])
        if j is None:
            print("standby's first counter after the move is not in the reference")
        else:
            n = 0
            while start + n < len(sb_pos) and j + n < len(ref) and sb_pos[start + n] == ref[j + n]:
                n += 1
            print(f"standby equals the reference for {n} frames ({n / RATE:.3f} s) from the move on")
    rec_pos, rec_walls = heard["recording"]
    before = [i for i in range(len(rec_pos)) if rec_walls[i] < moved_ns and rec_pos[i] is not None]
    if before and after:
        a, b = before[-1], after[0]
        gap_frames = (sb_walls[b] - rec_walls[a]) / 1e9 * RATE
        skipped = sb_pos[b] - rec_pos[a] - gap_frames
        print(f"spliced on the clock: {gap_frames:.0f} frames of time between the recording's last and the "
              f"standby's first, the counter moved on {sb_pos[b] - rec_pos[a]}: skipped {skipped:.0f} frames "
              f"({skipped / RATE * 1e3:.1f} ms)")


main()
