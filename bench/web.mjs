// Render speed of the WebAssembly builds beside the native program: the benchmark piece of
// bench.py (60 s, 32 and 1024 voices) and the shimmer example (60 s) rendered by the
// native velmor on one thread, by the node build on one thread and on all the processor's threads
// (node velmor.js, writing its WAV file as the native one does) and by the page's render worker in
// headless Chromium (the render alone), on one thread as Play renders and on every thread the
// browser reports as a download renders, the page made cross-origin isolated by its service worker
// as on `make serve`.
// Prints medians, real-time factors and each time against the native one-thread time, with the
// processor they came from.
// usage: node bench/web.mjs NATIVE_VELMOR WEB_BUILD_DIR [RUNS]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir, cpus } from 'node:os';
import path from 'node:path';
import { launchChromium } from '../tests/web/chromium.mjs';

const [nativeBinary, webBuild] = process.argv.slice(2, 4).map((a) => path.resolve(a));
const runs = Number(process.argv[4] ?? 5);
const seconds = 60;
const piece = (n, clusters) => `basefreq=110\noffsetratio=0.5\nduration=${seconds}\nvariability=2\nsinesperblock=${n}\nsineblocks=${clusters}\nsinelen=2\nphasespread=0.05\nvoltilt=0.8\n`;
const shimmer = readFileSync(new URL('../examples/shimmer.txt', import.meta.url), 'utf8');
const value = (text, key) => Number(new RegExp(`^${key}=(\\S+)`, 'm').exec(text)[1]);
const cases = [['bench piece', piece(8, 4), 32], ['bench piece', piece(32, 32), 1024],
    ['examples/shimmer.txt', shimmer, value(shimmer, 'sinesperblock') * value(shimmer, 'sineblocks')]];
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

function timeProcess(command, args, text) {
    const dir = mkdtempSync(path.join(tmpdir(), 'velmor-bench-'));
    writeFileSync(path.join(dir, 'vl_param.txt'), text);
    const t0 = process.hrtime.bigint();
    execFileSync(command, args, { cwd: dir, stdio: 'ignore' });
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    rmSync(dir, { recursive: true, force: true });
    return s;
}

function serve(folder) {
    const server = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', folder], { stdio: ['ignore', 'pipe', 'ignore'] });
    return new Promise((resolve) => {
        let text = '';
        server.stdout.on('data', (d) => { text += d; const m = /port (\d+)/.exec(text); if (m) resolve({ server, port: Number(m[1]) }); });
    });
}

const rows = [];
const { server, port } = await serve(path.join(webBuild, 'page'));
const browser = await launchChromium();
try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/`);
    // The first visit loads the page again through its service worker, isolated.
    await page.until('window.velmorPage && window.velmorPage.ready', 30000);
    const browserThreads = await page.evaluate('navigator.hardwareConcurrency');
    if (!await page.evaluate('crossOriginIsolated')) throw new Error('the page is not cross-origin isolated: no threads to measure');
    // The render alone in a page worker, which must render on threads or not as asked.
    const pageRender = async (text, threads) => {
        const r = await page.evaluate(`new Promise((resolve) => {
            const w = new Worker(${JSON.stringify(threads ? 'render-worker.js' : 'render-worker.js?threads=1')});
            w.onmessage = (e) => { if (e.data.type === 'benched') { w.terminate(); resolve(e.data); } };
            w.postMessage({ type: 'bench', text: ${JSON.stringify(text)}, seed: 1 });
        })`);
        if (!r.ok) throw new Error('the worker refused the piece');
        if (r.threads !== threads) throw new Error(`the page worker renders ${r.threads ? 'on threads' : 'on one thread'}`);
        return r.ms / 1000;
    };
    for (const [what, text, voices] of cases) {
        const measure = async (name, once) => {
            await once();                  // a first run warms caches and compiles; not counted
            const times = [];
            for (let k = 0; k < runs; ++k) times.push(await once());
            rows.push({ what, voices, name, s: median(times) });
            process.stderr.write(`${what}, ${voices} voices, ${name}: ${median(times).toFixed(2)} s\n`);
        };
        await measure('native velmor -j=1', () => timeProcess(nativeBinary, ['-s=1', '-j=1', '-f=out.wav'], text));
        await measure('node build-web/velmor.js -j=1', () => timeProcess(process.execPath, [path.join(webBuild, 'velmor.js'), '-s=1', '-j=1', '-f=out.wav'], text));
        await measure(`node build-web/velmor.js (all ${cpus().length} threads)`, () => timeProcess(process.execPath, [path.join(webBuild, 'velmor.js'), '-s=1', '-f=out.wav'], text));
        await measure('Chromium, page worker, one thread (Play)', () => pageRender(text, false));
        await measure(`Chromium, page worker (all ${browserThreads} threads, a download)`, () => pageRender(text, true));
    }
} finally {
    await browser.close();
    server.kill();
}
console.log(`\nWebAssembly builds, ${seconds} s of audio, median of ${runs} runs, on ${cpus()[0].model} (${cpus().length} threads);`);
console.log('the page cross-origin isolated by its service worker, served by python3 -m http.server:\n');
console.log('| Piece | Voices | Program | Render time (s) | × real time | × native -j=1 time |');
console.log('|---|---:|---|---:|---:|---:|');
for (const r of rows) {
    const native = rows.find((n) => n.what === r.what && n.voices === r.voices && n.name.startsWith('native'));
    console.log(`| ${r.what} | ${r.voices} | ${r.name} | ${r.s.toFixed(2)} | ${(seconds / r.s).toFixed(1)} | ${(r.s / native.s).toFixed(2)} |`);
}
