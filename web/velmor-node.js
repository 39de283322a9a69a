#!/usr/bin/env node
// velmor under node: `node velmor.js [options]`, the console program (velmor-program.js, WebAssembly)
// run in a worker thread with the real file system and standard output. This thread stays free to
// take SIGINT, SIGTERM and SIGHUP as the native program's handler does: once the program has
// armed the stop, the first one stops the render between two blocks, and a second one ends the
// process at once, except while the program finishes its file (then they are ignored); before
// that, a signal ends the process at once. SIGXFSZ is ignored, so that a
// file-size limit is a write error, as it is for the native program.
'use strict';
const { Worker } = require('node:worker_threads');
const path = require('node:path');

const signals = { SIGINT: 2, SIGTERM: 15, SIGHUP: 1 };
process.on('SIGXFSZ', () => {});
const stop = new Int32Array(new SharedArrayBuffer(8));

// The program is built twice: with WebAssembly SIMD (velmor-program.js) and plain
// (velmor-program-plain.js), for an engine without SIMD; both write the same bytes. The SIMD build
// runs where a module with a SIMD instruction validates, unless VELMOR_WASM=plain asks for the
// plain one.
const simdProbe = new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 1, 5, 1, 0x60, 0, 1, 0x7b, 3, 2, 1, 0,
    10, 8, 1, 6, 0, 0x41, 0, 0xfd, 0x11, 0x0b]);  // a function returning i32x4.splat(0)
const simd = process.env.VELMOR_WASM !== 'plain' && WebAssembly.validate(simdProbe);
const program = simd ? 'velmor-program.js' : 'velmor-program-plain.js';

const worker = new Worker(path.join(__dirname, program), {
    argv: process.argv.slice(2),
    workerData: { stop },
    // The program writes to the process's descriptors itself. Left to node, the worker's streams
    // would be piped into this thread's, which makes a pipe on standard output non-blocking, and
    // a write to a full pipe would then fail instead of waiting for its reader.
    stdout: true,
    stderr: true,
});

function endNow(name) {
    for (const n of Object.keys(signals)) process.removeAllListeners(n);
    process.kill(process.pid, name);
}

for (const [name, number] of Object.entries(signals)) {
    process.on(name, () => {
        // 2: the program is finishing its file, which a stop now would lose.
        if (Atomics.load(stop, 1) === 2) return;
        if (Atomics.load(stop, 1) === 1 && Atomics.load(stop, 0) === 0) {
            Atomics.store(stop, 0, number);
            for (const n of Object.keys(signals)) {
                process.removeAllListeners(n);
                process.on(n, () => {
                    if (Atomics.load(stop, 1) !== 2) endNow(n);
                });
            }
        } else {
            endNow(name);
        }
    });
}

worker.on('error', (e) => {
    process.stderr.write(`velmor: ${e && e.stack ? e.stack : e}\n`);
    process.exit(1);
});
worker.on('exit', (code) => process.exit(code));
