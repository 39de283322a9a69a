// A render of the piece off the page's main thread, through the console program's engine
// (velmor_page.js, on threads where the page is cross-origin isolated): for playback a number of
// control blocks at a time as the page asks for them, as samples of -1 .. 1; for the download the
// whole piece as the WAV file the console writes, either streamed part by part to a port as the
// receiver asks for them (the page's service worker, which hands them to the browser's download)
// or collected here; for the benchmark the whole piece as fast as it renders.
importScripts('velmor_page.js');

const blockFrames = 128;
let consoleLines = [];
let fileParts = [];        // the WAV file's bytes as written: { start, bytes }
let fileLength = 0;

// A write at the end appends; a write before it (the header, filled in on close) overwrites.
function collect(bytes, position) {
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
let onFileWrite = collect;

const ready = VelmorModule({ print: (line) => consoleLines.push(line), printErr: () => {},
    onFileWrite: (bytes, position) => onFileWrite(bytes, position) });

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
    return { blockCount: m._velmor_block_count(), console: consoleLines.join('\n') + '\n', threads: VelmorModule.threads };
}

// Renders up to `blocks` blocks; the frames as floats, and whether the piece is over.
function render(m, blocks) {
    const n = m._velmor_render(blocks);
    // On threads the memory may have grown on another thread since this one's views were made.
    const heap = m.wasmMemory ? new Int16Array(m.wasmMemory.buffer) : m.HEAP16;
    const at = m._velmor_frames() >> 1;
    const samples = heap.subarray(at, at + n * 2 * blockFrames);
    const out = new Float32Array(samples.length);
    for (let k = 0; k < samples.length; ++k) out[k] = samples[k] / 32768;
    return { frames: out, blocks: n };
}

// The first bytes of the file as it is when finished, and its length, for a run whose length is
// not known at the start (until the piece ends): its header is filled in on close, after the rest
// has gone out. The piece is rendered once before, into no file but these bytes; a render gives
// the same bytes every time.
const headLength = 4096;
function finishedHead(m, job) {
    const head = new Uint8Array(headLength);
    let length = 0;
    onFileWrite = (bytes, position) => {
        if (position < headLength) head.set(bytes.subarray(0, Math.min(bytes.length, headLength - position)), position);
        length = Math.max(length, position + bytes.length);
    };
    try {
        if (!start(m, job.text, job.seed, true, job.piece)) return null;
        while (m._velmor_render(1024) > 0) { /* to the end */ }
        return m._velmor_finish() === 1 ? { bytes: head.slice(0, Math.min(length, headLength)), length } : null;
    } finally {
        onFileWrite = collect;
    }
}

// The WAV file streamed to `job.port`: a part (1024 blocks) each time the receiver asks for one
// with 'more', so that the render goes no faster than the download takes it and nothing of the
// file stays here; then 'end', or 'failed'. The page hears 'streamed' at the end.
async function stream(m, job) {
    const port = job.port;
    let asked = 0, cancelled = false, wake = null;
    port.onmessage = (e) => {
        if (e.data.type === 'more') ++asked;
        else if (e.data.type === 'cancel') cancelled = true;
        if (wake) wake();
        wake = null;
    };
    const wanted = () => new Promise((resolve) => {
        if (asked > 0 || cancelled) resolve();
        else wake = resolve;
    });
    const fail = (message) => {
        m._velmor_finish();
        port.postMessage({ type: 'failed', message });
        postMessage({ type: 'streamed', ok: false, cancelled, message });
    };

    let started = start(m, job.text, job.seed, false, job.piece);
    if (!started) return fail('the piece was refused');
    let head = null, headTotal = 0;
    m._velmor_finish();
    if (started.blockCount < 0) {
        const finished = finishedHead(m, job);
        if (!finished) return fail('the file could not be rendered');
        head = finished.bytes;
        headTotal = finished.length;
    }
    // The bytes written since the last part went out, from `sent` on; a write before `sent` can
    // only be the header of a run until the piece ends, which `head` has already.
    let parts = [], sent = 0, length = 0, astray = false;
    onFileWrite = (bytes, position) => {
        if (position === length) {
            parts.push(bytes);
            length += bytes.length;
            return;
        }
        if (position >= sent && position + bytes.length <= length) {
            let at = sent;
            for (const part of parts) {
                const from = Math.max(position, at), to = Math.min(position + bytes.length, at + part.length);
                if (from < to) part.set(bytes.subarray(from - position, to - position), from - at);
                at += part.length;
            }
            return;
        }
        if (!(head && position + bytes.length <= head.length)) astray = true;
    };
    const send = () => {
        if (length === sent) return;
        const out = new Uint8Array(length - sent);
        let at = 0;
        for (const part of parts) {
            out.set(part, at);
            at += part.length;
        }
        if (head && sent < head.length) out.set(head.subarray(sent, Math.min(head.length, length)), 0);
        port.postMessage({ type: 'bytes', bytes: out.buffer }, [out.buffer]);
        parts = [];
        sent = length;
        if (asked > 0) --asked;
    };
    try {
        started = start(m, job.text, job.seed, true, job.piece);
        if (!started) return fail('the piece was refused');
        const total = head ? -1 : started.blockCount;
        let done = 0;
        for (;;) {
            await wanted();
            if (cancelled) return fail('the download was cancelled');
            const n = m._velmor_render(1024);
            if (n === 0) break;
            done += n;
            if (total > 0) postMessage({ type: 'progress', fraction: done / total });
            if (astray) return fail('the file was written out of order');
            send();
        }
        const ok = m._velmor_finish() === 1;
        if (!ok || astray) return fail('the file could not be rendered');
        if (head && length !== headTotal) return fail('the file is not the length of its first rendering');
        send();
        port.postMessage({ type: 'end' });
        postMessage({ type: 'streamed', ok: true, bytes: length });
    } finally {
        onFileWrite = collect;
    }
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
        postMessage({ type: 'benched', ok: true, blocks, ms: performance.now() - t0, threads: VelmorModule.threads });
    } else if (job.type === 'stream') {
        await stream(m, job);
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
