#!/usr/bin/env node
// Records the system audio with tambrel, telling every outcome apart.
//
//     node record.js OUT.caf [SECONDS]    (default 5 s; TAMBREL=/path/to/tambrel)
//
// Prints one last line "result: ..." and exits 0 when OUT.caf was finished.
'use strict';
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const READY_TIMEOUT_MS = 10000; // READY takes 1-2 s on an idle PulseAudio virtual output
const STOP_TIMEOUT_MS = 7000;   // tambrel's own watchdog ends it 5 s after SIGTERM

const [out, seconds = 5] = process.argv.slice(2);
if (!out) { console.error('usage: node record.js OUT.caf [SECONDS]'); process.exit(64); }
// stdout stays open and read while recording: tambrel stops when nobody reads it.
const child = spawn(process.env.TAMBREL ?? 'tambrel', ['--out', out],
                    { stdio: ['ignore', 'pipe', 'pipe'] });
const errors = [];
let phase = 'starting'; // then 'recording', 'stopping'
let streamStopped = false, spawnFailed = false, stopAskedAt = 0, timer;

const result = (code, text) => { console.log(`result: ${text}`); process.exitCode = code; };
const stop = () => {  // SIGTERM; a stop before READY leaves no file
  phase = 'stopping'; stopAskedAt = Date.now(); clearTimeout(timer);
  child.kill('SIGTERM');
  timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
};

child.on('error', (err) => { spawnFailed = true; result(1, `failed: cannot run tambrel: ${err.message}`); });
readline.createInterface({ input: child.stdout }).on('line', (line) => {
  if (line !== 'READY' || phase !== 'starting') return;
  phase = 'recording'; clearTimeout(timer);
  timer = setTimeout(stop, Number(seconds) * 1000);
});
readline.createInterface({ input: child.stderr }).on('line', (line) => {
  errors.push(line);
  console.error(`tambrel: ${line}`); // show the user what it says
  if (line.startsWith('ERROR: stream stopped: ') && phase === 'recording') {
    streamStopped = true; // the server went away for more than 10 s; the file holds what came before
    stop();
  }
});
process.on('SIGINT', () => { if (phase === 'recording') stop(); }); // Ctrl-C ends the recording
timer = setTimeout(() => { phase = 'no-ready'; child.kill('SIGTERM');
                           timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS); },
                   READY_TIMEOUT_MS);

// 'close' comes after the exit and after both pipes have been read to the end.
child.on('close', (status, signal) => {
  clearTimeout(timer);
  if (spawnFailed) return;
  const how = signal ? `signal ${signal}` : `status ${status}`;
  if (phase === 'no-ready') return result(1, `failed: no READY within ${READY_TIMEOUT_MS / 1000} s`);
  if (phase === 'starting') {
    const why = { 64: 'bad command line (a bug in this host)', 2: 'could not start',
                  3: 'could not create the file' }[status] ?? 'ended before READY';
    return result(1, `failed: ${why}, ${how}: ${errors.at(-1) ?? '-'}`);
  }
  if (phase === 'recording') return result(1, `failed: tambrel ended while recording, ${how}`);
  if (signal === 'SIGKILL') return result(1, 'failed: no exit after SIGTERM; the file is readable but unfinished');
  if (status !== 0) return result(1, `failed: stop ended with ${how}; the file may lack its end`);
  if (Date.now() - stopAskedAt >= 4900) {
    return result(1, 'failed: the 5 s watchdog ended it; the file is readable, maybe not finished');
  }
  if (streamStopped) return result(0, `finished early: the sound server went away; ${out} holds what came before`);
  const gaps = errors.filter((e) => e.startsWith('ERROR: append failed: ')).length;
  result(0, `finished: ${out}` + (gaps ? `, ${gaps} write failure(s) left silence` : ''));
});
