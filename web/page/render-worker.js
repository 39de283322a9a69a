// A render of the piece off the page's main thread, through the console program's engine
// (velmor_page.js): for playback a number of control blocks at a time as the page asks for them,
// as samples of -1 .. 1; for the download the whole piece as the WAV file the console writes; for
// the benchmark the whole piece as fast as it renders.
importScripts('velmor_page.js');

const blockFrames = 128;
let consoleLines = [];
let fileParts = [];        // the WAV file's bytes as written: { start, bytes }
let fileLength = 0;

// A write at the end appends; a write before it (the header, filled in on close) overwrites.
function onFileWrite(bytes, position) {
    if (position === fileLength) {
        fileParts.push({ start: position, bytes });
        fileLength += bytes.length;
        return;
    }
    for (const part of fileParts) {
        const from = Math.max(position, part.start), to = Math.min(position + bytes.length, part.start + part.bytes.length);
        if (from < to) part.bytes.set(bytes.subarray(from - position, to - position), from - part.start);
    }
    fileLength = Math.max(fileLength, position + bytes.length);
}

const ready = VelmorModule({ print: (line) => consoleLines.push(line), printErr: () => {}, onFileWrite });

// The text in the module's heap for the call `use` makes with its address: passed by ccall as a
// string it would travel on the module's small stack, which a long text overflows.
function withText(m, text, use) {
    const size = m.lengthBytesUTF8(text) + 1;
    const at = m._malloc(size);
    if (!at) return 0;
    try {
        m.stringToUTF8(text, at, size);
        return use(at);
    } finally {
        m._free(at);
    }
}

// The piece by its name (-p=NAME); none: the first of the list, as on the console.
function start(m, text, seed, toFile, piece = m.ccall('velmor_piece_name', 'string', ['number'], [0])) {
    m.ccall('velmor_choose', 'number', ['string'], [piece]);
    consoleLines = [];
    fileParts = [];
    fileLength = 0;
    if (!withText(m, text, (at) => m._velmor_start(at, seed, toFile ? 1 : 0))) return null;
    return { blockCount: m._velmor_block_count(), console: consoleLines.join('\n') + '\n' };
}

// Renders up to `blocks` blocks; the frames as floats, and whether the piece is over.
function render(m, blocks) {
    const n = m._velmor_render(blocks);
    const at = m._velmor_frames() >> 1;
    const samples = m.HEAP16.subarray(at, at + n * 2 * blockFrames);
    const out = new Float32Array(samples.length);
    for (let k = 0; k < samples.length; ++k) out[k] = samples[k] / 32768;
    return { frames: out, blocks: n };
}

let playing = false;

onmessage = async (e) => {
    const m = await ready;
    const job = e.data;
    if (job.type === 'play') {
        const started = start(m, job.text, job.seed, false, job.piece);
        playing = started !== null;
        postMessage({ type: 'started', ok: playing, ...started });
    } else if (job.type === 'more' && playing) {
        const { frames, blocks } = render(m, job.blocks);
        if (blocks < job.blocks) {
            m._velmor_finish();
            playing = false;
        }
        postMessage({ type: 'frames', frames, done: !playing }, [frames.buffer]);
    } else if (job.type === 'bench') {
        // The render alone, as fast as it goes: for the benchmark's figures in the browser.
        const t0 = performance.now();
        if (!start(m, job.text, job.seed, false, job.piece)) {
            postMessage({ type: 'benched', ok: false });
            return;
        }
        let blocks = 0;
        for (let n; (n = m._velmor_render(1024)) > 0;) blocks += n;
        m._velmor_finish();
        postMessage({ type: 'benched', ok: true, blocks, ms: performance.now() - t0 });
    } else if (job.type === 'download') {
        const started = start(m, job.text, job.seed, true, job.piece);
        if (!started) {
            postMessage({ type: 'wav', ok: false });
            return;
        }
        const total = started.blockCount;
        let done = 0;
        for (let n; (n = m._velmor_render(1024)) > 0;) {
            done += n;
            if (total > 0) postMessage({ type: 'progress', fraction: done / total });
        }
        const ok = m._velmor_finish() === 1;
        const blob = new Blob(fileParts.map((p) => p.bytes), { type: 'audio/wav' });
        postMessage({ type: 'wav', ok, blob });
    }
};
