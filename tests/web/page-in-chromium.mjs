// The page in headless Chromium, served as `make serve` serves it: values set through the address
// and the controls, both downloads compared with what the native program writes for the
// downloaded parameter file, refusals with the native program's messages, playback that is not
// silent and restarts on a change, the layout on a phone's screen, and screenshots left in the
// build folder.
// The page's own render is also compared, file for file, with the native program's for the
// shipped piece, every example (shortened) and a table of seeded files: the WAV bytes and the
// console text up to the progress bar. The piece chooser is the native program's list; with the
// module that has a third piece in its list (the tests' tone) the page offers it, edits its file
// as text and downloads what the native build with the tone writes.
// Last, on browsers of their own: the page cross-origin isolated through its service worker on a
// plain static server, its downloads on threads (one thread on asking, and where it cannot be
// isolated, with one line that says so), each byte for byte the native program's, a download
// cancelled in the browser, a download written into the file of a save dialog, and the hour-long
// piece streamed with the renderers' peak memory.
// usage: node page-in-chromium.mjs NATIVE_VELMOR WEB_BUILD_DIR SOURCE_DIR NATIVE_TONE_VELMOR
import { spawn, execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync, readdirSync, cpSync, statSync, openSync, readSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchChromium } from './chromium.mjs';
import { axeViolations, controlsInWords, fileBanner, firstVisit, focusAndBars, slowLink } from './page-player-checks.mjs';

const [nativeBinary, webBuild, sourceDir, toneBinary] = process.argv.slice(2).map((a) => path.resolve(a));
if (!toneBinary) {
    console.error('usage: node page-in-chromium.mjs NATIVE_VELMOR WEB_BUILD_DIR SOURCE_DIR NATIVE_TONE_VELMOR');
    process.exit(2);
}

let passed = 0, failed = 0;
function expect(ok, what, detail = '') {
    if (ok) ++passed; else ++failed;
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${!ok && detail ? `: ${detail}` : ''}`);
}

// The native program (or `binary`) in a folder of its own with this parameter file.
function native(paramText, args, fileName = 'vl_param.txt', binary = nativeBinary) {
    const dir = mkdtempSync(path.join(tmpdir(), 'velmor-page-'));
    writeFileSync(path.join(dir, fileName), paramText);
    return new Promise((resolve) => execFile(binary, args, { cwd: dir, encoding: 'buffer', maxBuffer: 1 << 28 }, (error, stdout) => {
        const wavPath = path.join(dir, 'out.wav');
        const wav = existsSync(wavPath) ? readFileSync(wavPath) : null;
        rmSync(dir, { recursive: true, force: true });
        resolve({ status: error ? error.code : 0, stdout: stdout.toString('latin1'), wav });
    }));
}

// python3's http.server on a free port of the loopback address, as make serve runs it.
function serve(folder) {
    const server = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', folder],
        { stdio: ['ignore', 'pipe', 'pipe'] });
    return new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error(`http.server did not start: ${text}`)), 10000);
        server.stdout.on('data', (d) => {
            text += d;
            const m = /port (\d+)/.exec(text);
            if (m) { clearTimeout(timer); resolve({ server, port: Number(m[1]) }); }
        });
        server.stderr.resume();
    });
}

const shipped = { basefreq: '220', offsetratio: '0.25', duration: '64', variability: '2', sinesperblock: '12',
    sineblocks: '5', sinelen: '2.5', phasespread: '0.1', voltilt: '0.85' };
const keys = Object.keys(shipped);
const fileOf = (v) => keys.map((k) => `${k}=${v[k]}`).join('\n') + '\n';

// The files the page's render is compared on: the shipped piece, every example cut to 12 s, and
// seeded files over the piece's range (a fixed generator, so the table is the same every run).
function lcg(seed) {
    let x = seed >>> 0;
    return () => (x = (Math.imul(x, 1664525) + 1013904223) >>> 0) / 4294967296;
}
const readParams = (text) => Object.fromEntries(text.trim().split(/\s+/).slice(0, 9).map((t) => t.split('=')));
const renders = [{ name: 'shipped vl_param.txt', text: readFileSync(path.join(sourceDir, 'vl_param.txt'), 'utf8'), seed: 1 }];
for (const file of readdirSync(path.join(sourceDir, 'examples')).filter((f) => f.endsWith('.txt')).sort()) {
    const p = readParams(readFileSync(path.join(sourceDir, 'examples', file), 'utf8'));
    renders.push({ name: `example ${file} (12 s at most)`, text: fileOf({ ...p, duration: String(Math.min(Number(p.duration), 12)) }), seed: 7 });
}
{
    const rand = lcg(1357911);
    const pick = (lo, hi, digits = 3) => (lo + rand() * (hi - lo)).toFixed(digits);
    for (let n = 0; n < 20; ++n) {
        const sinesperblock = 1 + Math.floor(rand() * 40);
        const sineblocks = 1 + Math.floor(rand() * Math.max(1, Math.floor(1024 / sinesperblock)));
        renders.push({ name: `seeded file ${n}`, seed: Math.floor(rand() * 4294967296), text: fileOf({
            basefreq: pick(20, 2000), offsetratio: pick(-0.5, 2), duration: pick(0.5, 5, 2), variability: pick(0, 30),
            sinesperblock: String(sinesperblock), sineblocks: String(sineblocks), sinelen: pick(0.01, 4),
            phasespread: pick(0, 0.5), voltilt: pick(0.3, 1.5) }) });
    }
}
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The text of a piece edited as text, typed in.
const setPieceText = (on, text) => on.evaluate(`(() => { const e = document.getElementById('piece-text'); e.value = ${JSON.stringify(text)}; e.dispatchEvent(new Event('input')); })()`);

// The page's chooser against the native program of the same list: a piece for each line of
// `velmor -p=`, in its order, with the module's texts for it, and each piece's file as --template
// writes it.
async function chooserIsTheList(on, binary, what) {
    const got = JSON.parse(await on.evaluate(`JSON.stringify({
        options: [...document.getElementById('piece').options].map((o) => [o.value, o.textContent]),
        list: readPieces(module) })`));
    const listed = (await native('', ['-p='], 'unused.txt', binary)).stdout;
    const fromModule = 'pieces (choose one with -p=NAME):\n' + got.list.map((p, k) =>
        `  ${p.name.padEnd(10)} ${p.description}, from ${p.file}${k === 0 ? ' (the default)' : ''}\n`).join('');
    expect(got.list.length > 0 && fromModule === listed, `${what}: the module's list of pieces is the native program's`,
        `${JSON.stringify(fromModule)} / ${JSON.stringify(listed)}`);
    expect(JSON.stringify(got.options) === JSON.stringify(got.list.map((p) => [p.name, `${p.title} (${p.file})`])),
        `${what}: the chooser offers the pieces of the list`, JSON.stringify(got.options));
    for (const p of got.list) {
        const written = (await native('', [`-p=${p.name}`, '--template'], 'unused.txt', binary)).stdout;
        expect(written === p.template, `${what}: the module's file for ${p.name} is the one --template writes`, p.template.slice(0, 80));
    }
    return got.list;
}

// ---- the page on every core, and downloads of any length ----

// Downloads in `browser` into a folder of its own: `take(page)` clicks Download WAV and waits
// for the file the browser saves, by the browser's own events, and returns its path.
async function downloadsOf(browser) {
    const folder = mkdtempSync(path.join(tmpdir(), 'velmor-downloads-'));
    await browser.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
    const named = new Map(), ended = new Map();
    browser.onEvent((m) => {
        if (m.method === 'Browser.downloadWillBegin') named.set(m.params.guid, m.params.suggestedFilename);
        if (m.method === 'Browser.downloadProgress' && m.params.state !== 'inProgress') ended.set(m.params.guid, m.params.state);
    });
    const take = async (page, ms = 120000) => {
        const before = new Set(named.keys());
        await page.evaluate(`document.getElementById('download-wav').click()`);
        const end = Date.now() + ms;
        for (;;) {
            const guid = [...named.keys()].find((g) => !before.has(g));
            if (guid && ended.has(guid)) {
                if (ended.get(guid) !== 'completed') throw new Error(`download ${named.get(guid)}: ${ended.get(guid)}`);
                return path.join(folder, named.get(guid));
            }
            if (Date.now() > end) throw new Error(`the download did not end within ${ms / 1000} s`);
            await new Promise((r) => setTimeout(r, 100));
        }
    };
    return { folder, take };
}

// A render worker of the page, a download's or Play's, started with the page's file: whether it
// renders on threads.
const workerThreads = (page, forPlay = false) => page.evaluate(`new Promise((resolve) => {
    const w = renderWorker(${forPlay});
    w.onmessage = (e) => { if (e.data.type === 'started') { w.terminate(); resolve(e.data.ok && e.data.threads); } };
    w.postMessage({ type: 'play', text: paramText(), seed: 1, piece: pieceName() });
})`);

const pageState = (page) => page.evaluate(`JSON.stringify({ isolated: crossOriginIsolated, controlled: Boolean(navigator.serviceWorker && navigator.serviceWorker.controller),
    note: document.getElementById('threads-note') ? document.getElementById('threads-note').textContent : '', via: window.velmorPage.downloadVia,
    state: document.getElementById('download-state').textContent })`).then(JSON.parse);

// On a plain static server the page becomes cross-origin isolated through its service worker and
// its downloads render on threads; with `threads=1` on one; Play always on one. A piece of 1024 voices, which the
// threads share out, downloads byte for byte the native program's file either way, streamed
// through the service worker.
async function everyCore() {
    const values = { ...shipped, duration: '4', sinesperblock: '32', sineblocks: '32', sinelen: '0.7', phasespread: '0.03' };
    const want = await native(fileOf(values), ['-s=11', '-f=out.wav']);
    const { server, port } = await serve(path.join(webBuild, 'page'));
    const browser = await launchChromium();
    const { folder, take } = await downloadsOf(browser);
    try {
        for (const [query, threads] of [['', true], ['?threads=1', false]]) {
            const page = await browser.newPage();
            await page.goto(`http://127.0.0.1:${port}/${query}#${new URLSearchParams({ ...values, seed: '11' })}`);
            await page.until('window.velmorPage && window.velmorPage.ready', 30000);
            const state = await pageState(page);
            expect(state.isolated && state.controlled && state.note === '', `${query || 'the page'}: cross-origin isolated through its service worker`, JSON.stringify(state));
            expect(await workerThreads(page) === threads && await workerThreads(page, true) === false,
                `${query || 'the page'}: a download renders ${threads ? 'on threads' : 'on one thread'}, Play on one`);
            const wav = readFileSync(await take(page));
            const after = await pageState(page);
            expect(want.wav !== null && wav.equals(want.wav) && after.via === 'stream' && after.state.endsWith(`(${want.wav.length} bytes)`),
                `${query || 'the page'}: 1024 voices, the streamed WAV is the native program's, byte for byte (${wav.length} bytes)`,
                `${wav.length} bytes from the page, ${want.wav ? want.wav.length : 'none'} from the console, ${JSON.stringify(after)}`);
            expect(page.errors.length === 0, `${query || 'the page'}: no errors`, page.errors.join('; '));
        }
        // A download cancelled in the browser stops its render: the hour-long piece, which takes
        // many seconds to render, cancelled as soon as the browser has begun it.
        const page = await browser.newPage();
        await page.goto(`http://127.0.0.1:${port}/#seed=2&duration=3600`);
        await page.until('window.velmorPage && window.velmorPage.ready', 30000);
        const began = browser.waitFor('Browser.downloadWillBegin');
        await page.evaluate(`document.getElementById('download-wav').click()`);
        await browser.send('Browser.cancelDownload', { guid: (await began).guid });
        await page.until(`!document.getElementById('download-state').textContent.startsWith('rendering')`, 30000);
        const cancelled = await pageState(page);
        expect(cancelled.state === 'the download was cancelled' && await page.evaluate(`!document.getElementById('download-wav').disabled`),
            'a download cancelled in the browser stops its render, and Download WAV is offered again', JSON.stringify(cancelled));

        // Where no service worker controls the page and the browser has a save dialog, the file is
        // written into the one chosen there as it renders: here the dialog answers with a file of
        // the origin's private file system, read back afterwards. A piece of many parts, 1024
        // voices, and a run until the piece ends, whose header is filled in at the end.
        const chosen = await browser.newPage();
        await chosen.goto(`http://127.0.0.1:${port}/#seed=3`);
        await chosen.until('window.velmorPage && window.velmorPage.ready', 30000);
        await chosen.evaluate(`(() => {
            Object.defineProperty(navigator.serviceWorker, 'controller', { get: () => null });
            window.showSaveFilePicker = async (options) => {
                window.suggestedName = options.suggestedName;
                return (await navigator.storage.getDirectory()).getFileHandle('chosen.wav', { create: true });
            };
        })()`);
        for (const [what, file, seed] of [['60 s', { ...shipped, duration: '60' }, 3], ['1024 voices', values, 11],
            ['a run until the piece ends', { ...shipped, duration: '-0.004' }, 4]]) {
            await chosen.evaluate(`location.hash = ${JSON.stringify(new URLSearchParams({ ...file, seed: String(seed) }).toString())}`);
            await chosen.until(`document.getElementById('seed').value === '${seed}' && window.velmorPage.valid`, 10000);
            await chosen.evaluate(`document.getElementById('download-wav').click()`);
            await chosen.until(`!document.getElementById('download-state').textContent.startsWith('rendering')`, 120000);
            const got = JSON.parse(await chosen.evaluate(`(async () => {
                const bytes = await (await (await (await navigator.storage.getDirectory()).getFileHandle('chosen.wav')).getFile()).arrayBuffer();
                const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
                return JSON.stringify({ digest, bytes: bytes.byteLength, name: window.suggestedName, via: window.velmorPage.downloadVia,
                    state: document.getElementById('download-state').textContent });
            })()`));
            const reference = await native(fileOf(file), [`-s=${seed}`, '-f=out.wav']);
            expect(reference.wav !== null && got.digest === sha256(reference.wav) && got.via === 'file' && got.name === `velmor-clusters-seed${seed}.wav`,
                `the file chosen in the save dialog, ${what}: the native program's, byte for byte (${got.bytes} bytes)`,
                `${JSON.stringify(got)}, ${reference.wav ? reference.wav.length : 'none'} bytes from the console`);
        }
        expect(chosen.errors.length === 0, 'the file chosen in the save dialog: no errors', chosen.errors.join('; '));
    } finally {
        await browser.close();
        server.kill();
        rmSync(folder, { recursive: true, force: true });
    }
}

// Where the page cannot be isolated (here: served on a name that is not this machine's, over plain
// http, where a browser allows no service worker), one line says that it renders on one thread,
// and the download, saved from memory, is still the native program's file.
async function oneThreadWhereNotIsolated() {
    const values = { ...shipped, duration: '3', sineblocks: '7' };
    const want = await native(fileOf(values), ['-s=5', '-f=out.wav']);
    const { server, port } = await serve(path.join(webBuild, 'page'));
    const browser = await launchChromium({ extraArgs: ['--host-resolver-rules=MAP velmor-page.test 127.0.0.1'] });
    const { folder, take } = await downloadsOf(browser);
    try {
        const page = await browser.newPage();
        await page.goto(`http://velmor-page.test:${port}/#${new URLSearchParams({ ...values, seed: '5' })}`);
        await page.until('window.velmorPage && window.velmorPage.ready', 30000);
        const state = await pageState(page);
        expect(!state.isolated && !state.controlled && /renders on one thread/.test(state.note),
            'not isolated: the page says in one line that it renders on one thread', JSON.stringify(state));
        expect(await workerThreads(page) === false && await workerThreads(page, true) === false, 'not isolated: the downloads and Play render on one thread');
        const wav = readFileSync(await take(page));
        expect(want.wav !== null && wav.equals(want.wav) && (await pageState(page)).via === 'memory',
            `not isolated: the WAV saved from memory is the native program's, byte for byte (${wav.length} bytes)`);
        expect(page.errors.length === 0, 'not isolated: no errors', page.errors.join('; '));
    } finally {
        await browser.close();
        server.kill();
        rmSync(folder, { recursive: true, force: true });
    }
}

// A file's SHA-256, read a part at a time: the hour-long file is not held in this process either.
function fileDigest(file) {
    const hash = createHash('sha256');
    const fd = openSync(file, 'r');
    try {
        const part = Buffer.alloc(1 << 22);
        for (let n; (n = readSync(fd, part, 0, part.length, null)) > 0;) hash.update(part.subarray(0, n));
    } finally {
        closeSync(fd);
    }
    return hash.digest('hex');
}

// The peak resident memory of each of the browser's renderer processes, in MB (the kernel's
// high-water mark, so that no sampling can miss a peak).
function rendererPeaks(browserPid) {
    const children = new Map();
    for (const entry of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        try {
            const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
            const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            children.set(parent, [...(children.get(parent) ?? []), Number(entry)]);
        } catch { /* ended meanwhile */ }
    }
    const peaks = [];
    for (const todo = [browserPid]; todo.length;) {
        const pid = todo.pop();
        todo.push(...(children.get(pid) ?? []));
        try {
            if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
            peaks.push(Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024);
        } catch { /* ended meanwhile */ }
    }
    return peaks;
}

// The hour-long piece (examples/installation.txt, a 635 MB file) downloaded from a browser with
// this one tab: byte for byte the native program's file, streamed as it renders, and no renderer
// process of the browser (the tab, its workers, its service worker) above 300 MB at its peak.
// VELMOR_PAGE_DOWNLOAD_MINUTES sets another length for a quicker run by hand.
async function hourLongDownload() {
    const minutes = Number(process.env.VELMOR_PAGE_DOWNLOAD_MINUTES ?? 60);
    const values = { ...readParams(readFileSync(path.join(sourceDir, 'examples', 'installation.txt'), 'utf8')), duration: String(minutes * 60) };
    // The native file's digest first, and the file removed: the two files are never on disk together.
    const dir = mkdtempSync(path.join(tmpdir(), 'velmor-hour-'));
    writeFileSync(path.join(dir, 'vl_param.txt'), fileOf(values));
    await new Promise((resolve, reject) => execFile(nativeBinary, ['-s=1', '-f=out.wav', '-q'], { cwd: dir }, (e) => (e ? reject(e) : resolve())));
    const nativeSize = statSync(path.join(dir, 'out.wav')).size;
    const nativeDigest = fileDigest(path.join(dir, 'out.wav'));
    rmSync(dir, { recursive: true, force: true });
    const { server, port } = await serve(path.join(webBuild, 'page'));
    const browser = await launchChromium();
    const { folder, take } = await downloadsOf(browser);
    try {
        const page = await browser.newPage();
        await page.goto(`http://127.0.0.1:${port}/#${new URLSearchParams({ ...values, seed: '1' })}`);
        await page.until('window.velmorPage && window.velmorPage.ready', 30000);
        const file = await take(page, 600000);
        const peaks = rendererPeaks(browser.pid);
        const size = statSync(file).size;
        const same = size === nativeSize && fileDigest(file) === nativeDigest;
        rmSync(file);
        expect(same && (await pageState(page)).via === 'stream',
            `${minutes} minutes: the streamed WAV is the native program's, byte for byte (${size} bytes)`, `${size} bytes from the page, ${nativeSize} from the console`);
        expect(peaks.length > 0 && Math.max(...peaks) < 300,
            `${minutes} minutes: the browser's renderers stay under 300 MB (peaks ${peaks.map((p) => p.toFixed(0)).join(', ')} MB)`);
        expect(page.errors.length === 0, `${minutes} minutes: no errors`, page.errors.join('; '));
    } finally {
        await browser.close();
        server.kill();
        rmSync(folder, { recursive: true, force: true });
    }
}

const { server, port } = await serve(path.join(webBuild, 'page'));
const browser = await launchChromium();
const downloads = mkdtempSync(path.join(tmpdir(), 'velmor-downloads-'));
try {
    const page = await browser.newPage();
    await page.call('Emulation.setDeviceMetricsOverride', { width: 1360, height: 1180, deviceScaleFactor: 1, mobile: false });
    await browser.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });

    // Opened from an address that holds values and a seed: the fields show them.
    const start = { ...shipped, duration: '3', sinesperblock: '8' };
    const hash = new URLSearchParams({ ...start, seed: '4242' }).toString();
    await page.goto(`http://127.0.0.1:${port}/#${hash}`);
    await page.until('window.velmorPage && window.velmorPage.ready', 30000);
    const shown = await page.evaluate(`JSON.stringify([${keys.map((k) => `document.getElementById('${k}').value`).join(',')}, document.getElementById('seed').value])`);
    expect(shown === JSON.stringify([...keys.map((k) => start[k]), '4242']), 'the address fills in the values and the seed', shown);
    await chooserIsTheList(page, nativeBinary, 'the page');

    // Values set through the controls: a field typed into, a slider moved.
    const setText = (key, value) => page.evaluate(`(() => { const e = document.getElementById('${key}'); e.value = ${JSON.stringify(value)}; e.dispatchEvent(new Event('input')); })()`);
    const setSlider = (key, value) => page.evaluate(`(() => { const e = document.getElementById('${key}-range'); e.value = ${JSON.stringify(value)}; e.dispatchEvent(new Event('input')); })()`);
    await setText('basefreq', '196');
    await setSlider('sineblocks', '6');
    const chosen = { ...start, basefreq: '196', sineblocks: '6' };
    const address = await page.evaluate('location.hash');
    expect(new URLSearchParams(address.slice(1)).get('basefreq') === '196' && new URLSearchParams(address.slice(1)).get('sineblocks') === '6',
        'the address follows the controls', address);

    // The cluster report is the console program's.
    const reference = await native(fileOf(chosen), ['-s=4242', '-f=out.wav']);
    const report = await page.evaluate('document.getElementById("report").textContent');
    expect(reference.stdout.replace(/^\n+/, '').startsWith(report + '\n') && report.includes('cluster'),
        'the cluster report is the one the console prints', report.slice(0, 200));

    // Both downloads, for the chosen values and for a run that lasts until the piece ends (its
    // header is filled in when the file is closed): the parameter file renders the WAV on the console.
    // Every download's name and end, recorded as they come: a small file can be complete before
    // the test would start to wait for it.
    const named = new Map(), ended = new Map();
    browser.onEvent((m) => {
        if (m.method === 'Browser.downloadWillBegin') named.set(m.params.guid, m.params.suggestedFilename);
        if (m.method === 'Browser.downloadProgress' && m.params.state !== 'inProgress') ended.set(m.params.guid, m.params.state);
    });
    let lastName = '';
    async function download(buttonId, on = page) {
        const before = new Set(named.keys());
        await on.evaluate(`document.getElementById('${buttonId}').click()`);
        const end = Date.now() + 120000;
        for (;;) {
            const guid = [...named.keys()].find((g) => !before.has(g));
            if (guid && ended.has(guid)) {
                if (ended.get(guid) !== 'completed') throw new Error(`download ${named.get(guid)}: ${ended.get(guid)}`);
                lastName = named.get(guid);
                return readFileSync(path.join(downloads, named.get(guid)));
            }
            if (Date.now() > end) throw new Error(`the download of ${buttonId} did not end within 120 s`);
            await new Promise((r) => setTimeout(r, 50));
        }
    }
    for (const [name, values] of [['chosen values', chosen], ['a run until the piece ends', { ...chosen, duration: '-0.004' }]]) {
        for (const k of keys) await setText(k, values[k]);
        const paramFile = (await download('download-param')).toString();
        expect(paramFile === fileOf(values), `${name}: vl_param.txt holds the page's values`, JSON.stringify(paramFile));
        const wav = await download('download-wav');
        expect(lastName === 'velmor-clusters-seed4242.wav', `${name}: the WAV is named by the piece and the seed`, lastName);
        const console_ = await native(paramFile, ['-s=4242', '-f=out.wav']);
        expect(console_.wav !== null && wav.equals(console_.wav), `${name}: the page's WAV is the native program's, byte for byte (${wav.length} bytes)`,
            `${wav.length} bytes from the page, ${console_.wav ? console_.wav.length : 'none'} from the console`);
    }
    for (const k of keys) await setText(k, chosen[k]);

    // Refusals: the native program's message beside the field, and nothing to play or download.
    const refusals = [['sinesperblock', '2000'], ['sinelen', '0.001'], ['duration', '1e7'], ['voltilt', '-1']];
    for (const [key, value] of refusals) {
        const values = { ...chosen, [key]: value, ...(key === 'voltilt' ? { sineblocks: '2' } : {}) };
        for (const k of keys) await setText(k, values[k]);
        const message = (await native(fileOf(values), ['-s=1', '-f=out.wav'])).stdout.trim();
        const beside = await page.evaluate(`document.getElementById('${key}-refusal').textContent`);
        const blocked = await page.evaluate(`['play', 'download-wav', 'download-param'].every((id) => document.getElementById(id).disabled)`);
        expect(message !== '' && beside === message && blocked, `${key}=${value} is refused with the console's message`, `page: ${JSON.stringify(beside)}, console: ${JSON.stringify(message)}`);
    }
    // A text that is not a plain number is shown as the reader takes it (as C's strtod reads a
    // number: as far as it can), beside its field and without changing what plays.
    for (const k of keys) await setText(k, chosen[k]);
    const readAs = [['basefreq', '0x10', 'read as 16 Hz'], ['basefreq', '220Hz', 'read as 220 Hz'], ['variability', '2,5', 'read as 2 Hz']];
    for (const [key, value, want] of readAs) {
        await setText(key, value);
        const shown = await page.evaluate(`document.getElementById('${key}-read').textContent`);
        expect(shown === want, `${key}=${value}: "${want}" beside the field`, shown);
        await setText(key, chosen[key]);
    }
    expect(await page.evaluate(`document.getElementById('basefreq-read').textContent === '' && document.querySelector('label[for=basefreq]').textContent.startsWith('Pitch of the lowest cluster')`),
        'a plain number is shown as it is; each control says what it does, its key beside it');
    // Texts of any length: a field of 2 MB is refused beside it with the console's message, the
    // module itself gives that message for such a file, and it works on after that; finishing
    // twice and rendering after the finish do nothing.
    const huge = '1'.repeat(2000000);
    const hugeFile = fileOf({ ...chosen, basefreq: huge });
    // The console program reads no file over a mebibyte: its message for a long entry comes from a shorter one.
    const hugeMessage = (await native(fileOf({ ...chosen, basefreq: '1'.repeat(200) }), ['-s=1', '-f=out.wav'])).stdout.trim();
    await setText('basefreq', huge);
    const besideHuge = await page.evaluate(`document.getElementById('basefreq-refusal').textContent`);
    expect(besideHuge === hugeMessage, 'a field of 2 MB is refused with the console\'s message', `page: ${JSON.stringify(besideHuge.slice(0, 100))}, console: ${JSON.stringify(hugeMessage)}`);
    const moduleCalls = JSON.parse(await page.evaluate(`(() => {
        const check = (text) => withText(module, text, (at) => module.ccall('velmor_check', 'string', ['number'], [at])).trim();
        const hugeCheck = check(${JSON.stringify(hugeFile)});
        const digits = check(${JSON.stringify(fileOf(chosen).replace(/^basefreq=/, 'basefreq=' + '9'.repeat(3000000)))});
        const fine = check(${JSON.stringify(fileOf(chosen))});
        const started = withText(module, ${JSON.stringify(fileOf(chosen))}, (at) => module._velmor_start(at, 7, 0));
        const rendered = module._velmor_render(4);
        const finished = [module._velmor_finish(), module._velmor_finish()];
        const afterFinish = module._velmor_render(4);
        return JSON.stringify({ hugeCheck, digits, fine, started, rendered, finished, afterFinish });
    })()`));
    expect(moduleCalls.hugeCheck === hugeMessage && moduleCalls.digits !== '' && moduleCalls.fine === '',
        'the module refuses texts of megabytes with the console\'s message and checks the next one as before', JSON.stringify(moduleCalls).slice(0, 300));
    expect(moduleCalls.started === 1 && moduleCalls.rendered === 4 && moduleCalls.finished.join() === '1,1' && moduleCalls.afterFinish === 0,
        'finishing twice and rendering after the finish are harmless', JSON.stringify(moduleCalls).slice(0, 300));
    for (const k of keys) await setText(k, chosen[k]);

    await setText('seed', '12x');
    expect(await page.evaluate(`document.getElementById('seed-refusal').textContent === 'the seed of -s= must be a whole number from 0 to 4294967295' && document.getElementById('play').disabled`),
        'a seed that is not a whole number is refused');
    await setText('seed', '4242');
    for (const k of keys) await setText(k, { ...shipped, duration: '30' }[k]);

    // Playback: the worklet's own output is not silent, the time moves on, and a value changed
    // while playing starts the piece again.
    await page.evaluate(`document.getElementById('play').click()`);
    await page.until('window.velmorPage.playedFrames > 44100', 30000);
    const playing = await page.evaluate('JSON.stringify(window.velmorPage)');
    const state = JSON.parse(playing);
    expect(state.state === 'playing' && state.peak > 0.01, 'playback is not silent (loudest sample of the first second)', playing.slice(0, 200));
    await page.until('window.velmorPage.playedFrames > 3 * 44100', 30000);
    await page.until(`document.getElementById('level').value > -60`, 10000);
    const before = await page.evaluate('window.velmorPage.playedFrames');
    await setText('basefreq', '247');
    await page.until(`window.velmorPage.playedFrames < ${before} && window.velmorPage.playedFrames > 22050`, 30000);
    expect(await page.evaluate(`window.velmorPage.state === 'playing' && window.velmorPage.peak > 0.01`), 'a value changed while playing starts the piece again');
    await page.until('window.velmorPage.playedFrames > 2 * 44100', 30000);
    const shot = await page.call('Page.captureScreenshot', { format: 'png' });
    writeFileSync(path.join(webBuild, 'page-screenshot.png'), Buffer.from(shot.data, 'base64'));
    await page.evaluate(`document.getElementById('stop').click()`);
    expect(await page.evaluate(`window.velmorPage.state === 'stopped' && !document.getElementById('play').disabled`), 'Stop stops');
    expect(await page.evaluate(`document.getElementById('level').value === -60 && document.getElementById('level-db').textContent === '-inf dB'`),
        'the level meter falls to silence with Stop');

    // On a phone's screen (390 x 844): no sideways scrolling, the seed, Play and the spectrogram
    // on the first screen, every button, list and field at least 44 px tall.
    await page.call('Emulation.setDeviceMetricsOverride', { width: 390, height: 844, deviceScaleFactor: 1, mobile: true });
    await page.until('document.documentElement.clientWidth === 390', 10000);
    const phone = JSON.parse(await page.evaluate(`JSON.stringify((() => {
        const bottom = (id) => document.getElementById(id).getBoundingClientRect().bottom;
        // A check box is touched through its label.
        const target = (e) => (e.type === 'checkbox' && e.closest('label') ? e.closest('label') : e);
        const small = [...document.querySelectorAll('button, select, input')]
            .filter((e) => e.offsetParent !== null && target(e).getBoundingClientRect().height < 44).map((e) => e.id);
        return { width: document.documentElement.scrollWidth, seed: bottom('seed'), play: bottom('play'),
                 spectrogram: bottom('spectrogram'), small };
    })())`));
    expect(phone.width <= 390, 'no sideways scrolling at 390 px', JSON.stringify(phone));
    expect(phone.seed <= 844 && phone.play <= 844 && phone.spectrogram <= 844, 'seed, Play and the spectrogram on the first screen of a phone', JSON.stringify(phone));
    expect(phone.small.length === 0, 'touch targets of 44 px on a phone', JSON.stringify(phone.small));
    const phoneShot = await page.call('Page.captureScreenshot', { format: 'png' });
    writeFileSync(path.join(webBuild, 'page-phone.png'), Buffer.from(phoneShot.data, 'base64'));
    await page.call('Emulation.clearDeviceMetricsOverride', {});

    // The page's render worker, file by file: the console text it shows and the WAV file it
    // downloads, against the native program's.
    for (const r of renders) {
        // One worker starts the piece as Play does (its console text), another renders the
        // download, as the page's buttons use them.
        const got = JSON.parse(await page.evaluate(`(async () => {
            const job = (message, until) => new Promise((resolve) => {
                const w = new Worker('render-worker.js');
                w.onmessage = (e) => { if (e.data.type === until) { w.terminate(); resolve(e.data); } };
                w.postMessage(message);
            });
            const started = await job({ type: 'play', text: ${JSON.stringify(r.text)}, seed: ${r.seed} }, 'started');
            const wav = await job({ type: 'download', text: ${JSON.stringify(r.text)}, seed: ${r.seed} }, 'wav');
            const digest = wav.ok ? await crypto.subtle.digest('SHA-256', await wav.blob.arrayBuffer()) : null;
            return JSON.stringify({
                console: started.ok ? started.console : null,
                wav: digest ? [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') : null,
                bytes: wav.ok ? wav.blob.size : 0,
            });
        })()`));
        const want = await native(r.text, [`-s=${r.seed}`, '-f=out.wav']);
        expect(want.wav !== null && got.wav === sha256(want.wav), `${r.name}: the page's WAV is the native program's, byte for byte (${got.bytes} bytes)`,
            `${got.bytes} bytes from the page, ${want.wav ? want.wav.length : 'none'} from the console`);
        // The console's text up to the progress bar: the 100 blank lines, the banner and the report.
        expect(got.console !== null && got.console.includes('cluster') && want.stdout.startsWith(got.console),
            `${r.name}: the page's console text is the native program's`,
            `page ${JSON.stringify(String(got.console).slice(-80))}, console ${JSON.stringify(want.stdout.slice(100, 180))}`);
    }
    expect(page.errors.length === 0, 'no errors in the page', page.errors.join('; '));

    // Opened as a file: one line says how to serve it.
    const asFile = await browser.newPage();
    await asFile.goto(`file://${path.join(webBuild, 'page', 'index.html')}`);
    await asFile.until('window.velmorPage && window.velmorPage.fileMessage !== undefined', 30000);
    const fileLine = await asFile.evaluate(`(() => { const e = document.getElementById('served'); return e.hidden ? '' : e.textContent; })()`);
    expect(fileLine.includes('make serve') && fileLine.includes('http://localhost:8000/'), 'opened as a file, the page says how to serve it', fileLine);

    // A partial address: the missing values from the shipped file, named on the page; the
    // piece's length shown before play.
    for (const [hash, given] of [['seed=5', {}], ['basefreq=330', { basefreq: '330' }], ['seed=5&duration=10', { duration: '10' }]]) {
        const partial = await browser.newPage();
        await partial.goto(`http://127.0.0.1:${port}/#${hash}`);
        await partial.until('window.velmorPage && window.velmorPage.ready', 30000);
        const want = { ...shipped, ...given };
        const got = JSON.parse(await partial.evaluate(`JSON.stringify({ values: [${keys.map((k) => `document.getElementById('${k}').value`).join(',')}],
            note: document.getElementById('address-note').textContent, time: document.getElementById('time').textContent,
            seed: document.getElementById('seed').value, valid: window.velmorPage.valid })`));
        const missing = keys.filter((k) => !(k in given));
        expect(JSON.stringify(got.values) === JSON.stringify(keys.map((k) => want[k])) && got.valid,
            `#${hash}: the other values come from the shipped file`, JSON.stringify(got.values));
        expect(missing.every((k) => got.note.includes(`${k}=${shipped[k]}`)) && Object.keys(given).every((k) => !got.note.includes(`${k}=`)),
            `#${hash}: the page names the values it took from the shipped file`, got.note);
        expect(got.seed === (hash.includes('seed=5') ? '5' : '1'), `#${hash}: the seed`, got.seed);
        const length = want.duration === '64' ? '1:04.0' : '0:10.0';
        expect(got.time === `0:00.0 / ${length}`, `#${hash}: the time shows the piece's length before play`, got.time);
        await partial.close?.();
    }

    // The strings piece, chosen on the page: its file as text, its refusals, and its download
    // (whose built-in bowl goes through a temporary file in the module's memory file system) byte
    // for byte the native program's.
    {
        const strings = await browser.newPage();
        await strings.goto(`http://127.0.0.1:${port}/#piece=strings&seed=3`);
        await strings.until('window.velmorPage && window.velmorPage.ready', 30000);
        const shippedStrings = readFileSync(path.join(sourceDir, 'vl_strings.txt'), 'utf8');
        const shown = JSON.parse(await strings.evaluate(`JSON.stringify({ piece: document.getElementById('piece').value,
            text: document.getElementById('piece-text').value, fields: document.getElementById('fields').hidden,
            report: window.velmorPage.report, time: document.getElementById('time').textContent })`));
        expect(shown.piece === 'strings' && shown.text === shippedStrings && shown.fields,
            '#piece=strings: the strings piece with its shipped vl_strings.txt', JSON.stringify(shown).slice(0, 200));
        expect(shown.report.includes('generative.plucked.strings') && shown.time === '0:00.0 / 10:00.0',
            'the strings piece: its report and its length before play', JSON.stringify(shown).slice(0, 300));
        const setStrings = (text) => setPieceText(strings, text);
        await setStrings('tempi = 3\n');
        const refusedHere = await strings.evaluate(`document.getElementById('text-refusal').textContent`);
        const refusedThere = (await native('tempi = 3\n', ['-p=strings', '-s=3', '-f=out.wav'], 'vl_strings.txt')).stdout.trim();
        expect(refusedThere !== '' && refusedHere === refusedThere && await strings.evaluate(`document.getElementById('play').disabled`),
            'the strings piece: a refused file shows the console\'s message', `${refusedHere} / ${refusedThere}`);
        const text = 'duration = 20\ntempo = 96\n';
        await setStrings(text);
        const wav = await download('download-wav', strings);
        expect(lastName === 'velmor-strings-seed3.wav', 'the strings piece: the WAV is named by the piece and the seed', lastName);
        const want = await native(text, ['-p=strings', '-s=3', '-f=out.wav'], 'vl_strings.txt');
        expect(want.wav !== null && wav.equals(want.wav), `the strings piece: the page's WAV is the native program's, byte for byte (${wav.length} bytes)`,
            `${wav.length} bytes from the page, ${want.wav ? want.wav.length : 'none'} from the console`);
        const paramFile = (await download('download-param', strings)).toString();
        expect(lastName === 'vl_strings.txt' && paramFile === text, 'the strings piece: the download of vl_strings.txt', lastName);
        // Its edited file goes into the address, and the address opens the same variant again.
        const shared = await strings.evaluate('location.href');
        const title = await strings.evaluate('document.title');
        expect(new URLSearchParams(new URL(shared).hash.slice(1)).get('text') === text && title === 'Velmor: generative plucked strings, seed 3',
            'the strings piece: its file and seed in the address, the piece and seed in the title', `${shared} / ${title}`);
        const reopened = await browser.newPage();
        await reopened.goto(shared);
        await reopened.until('window.velmorPage && window.velmorPage.ready', 30000);
        expect(await reopened.evaluate(`document.getElementById('piece').value === 'strings' && document.getElementById('piece-text').value === ${JSON.stringify(text)} && document.getElementById('seed').value === '3'`),
            'the strings piece: the shared address opens its file and seed again');
        await reopened.evaluate(`document.getElementById('copy-link').click()`);
        await reopened.until(`document.getElementById('link-state').textContent !== ''`, 10000);
        const copied = await reopened.evaluate(`document.getElementById('link-state').textContent`);
        expect(copied === 'the link is copied' || copied.endsWith(shared), 'Copy link copies the address or shows it', copied);
        // Each key of the file as a control of its own: the text follows it, and the other way round.
        const keyed = JSON.parse(await strings.evaluate(`JSON.stringify({ tempo: document.getElementById('key-tempo').value,
            echo: document.getElementById('key-echo').value, keys: document.querySelectorAll('#key-fields .field').length })`));
        expect(keyed.tempo === '96' && keyed.echo === '0.35' && keyed.keys === (shippedStrings.match(/^[a-z]+ = /gm) || []).length,
            'the strings piece: a control for every key, showing the text\'s values and the shipped ones', JSON.stringify(keyed));
        await strings.evaluate(`(() => { const e = document.getElementById('key-echo-range'); e.value = '0.5'; e.dispatchEvent(new Event('input')); })()`);
        const edited = await strings.evaluate(`document.getElementById('piece-text').value`);
        expect(edited === text + 'echo = 0.5\n' && await strings.evaluate(`document.getElementById('key-echo').value === '0.5'`),
            'the strings piece: a control writes its line into the text', JSON.stringify(edited));
        await setStrings(shippedStrings);
        await strings.evaluate(`(() => { const e = document.getElementById('key-tempo'); e.value = '100'; e.dispatchEvent(new Event('input')); })()`);
        const retuned = await strings.evaluate(`document.getElementById('piece-text').value`);
        const tempoLine = shippedStrings.split('\n').find((l) => l.startsWith('tempo ='));
        expect(retuned.includes('tempo = 100') && retuned.split('\n').find((l) => l.startsWith('tempo =')).indexOf('#') === tempoLine.indexOf('#'),
            'the strings piece: the value replaced on its line, the comment kept in its column', retuned.split('\n').find((l) => l.startsWith('tempo =')));
        const wavKeyed = await download('download-wav', strings);
        const wantKeyed = await native(retuned, ['-p=strings', '-s=3', '-f=out.wav'], 'vl_strings.txt');
        expect(wantKeyed.wav !== null && wavKeyed.equals(wantKeyed.wav), 'the strings piece: the file the controls wrote is the one the console plays');
        await setStrings(text);
        await strings.evaluate(`document.getElementById('play').click()`);
        await strings.until('window.velmorPage.playedFrames > 44100', 30000);
        expect(await strings.evaluate('window.velmorPage.peak > 0.01'), 'the strings piece plays, not silent');
        await strings.evaluate(`document.getElementById('stop').click()`);
        expect(strings.errors.length === 0, 'no errors on the strings page', strings.errors.join('; '));
    }

    // The plain build (no WebAssembly SIMD), asked for in the address, served from a copy of the
    // page without the SIMD build: the page and its download's worker load the plain one, and the
    // download is the native program's file, byte for byte.
    {
        const plainFolder = mkdtempSync(path.join(tmpdir(), 'velmor-plain-page-'));
        cpSync(path.join(webBuild, 'page'), plainFolder, { recursive: true });
        rmSync(path.join(plainFolder, 'velmor_page_simd.js'));
        const plainServer = await serve(plainFolder);
        try {
            const plainPage = await browser.newPage();
            await plainPage.goto(`http://127.0.0.1:${plainServer.port}/?wasm=plain#seed=6&duration=4&sineblocks=8`);
            await plainPage.until('window.velmorPage && window.velmorPage.ready', 30000);
            expect(await plainPage.evaluate('VelmorModule.build') === 'plain', '?wasm=plain: the page loads the plain build');
            const wav = await download('download-wav', plainPage);
            const paramFile = (await download('download-param', plainPage)).toString();
            const want = await native(paramFile, ['-s=6', '-f=out.wav']);
            expect(want.wav !== null && wav.equals(want.wav), `?wasm=plain: the page's WAV is the native program's, byte for byte (${wav.length} bytes)`,
                `${wav.length} bytes from the page, ${want.wav ? want.wav.length : 'none'} from the console`);
            expect(plainPage.errors.length === 0, '?wasm=plain: no errors on the page', plainPage.errors.join('; '));
        } finally {
            plainServer.server.kill();
            rmSync(plainFolder, { recursive: true, force: true });
        }
    }

    // A third piece: the module whose list has the tests' tone after the real pieces, served in
    // place of the plain build. The page offers it, edits its file as text, says how the console
    // plays it, and downloads the files the native build with the tone writes.
    {
        const toneFolder = mkdtempSync(path.join(tmpdir(), 'velmor-tone-page-'));
        cpSync(path.join(webBuild, 'page'), toneFolder, { recursive: true });
        rmSync(path.join(toneFolder, 'velmor_page_simd.js'));
        cpSync(path.join(webBuild, 'page-tone'), toneFolder, { recursive: true });
        const toneServer = await serve(toneFolder);
        try {
            const tonePage = await browser.newPage();
            await tonePage.goto(`http://127.0.0.1:${toneServer.port}/?wasm=plain#piece=tone&seed=9`);
            await tonePage.until('window.velmorPage && window.velmorPage.ready', 30000);
            const list = await chooserIsTheList(tonePage, toneBinary, 'with a third piece');
            expect(list.length >= 3 && list[list.length - 1].name === 'tone', 'with a third piece: the tone is last in the chooser',
                JSON.stringify(list.map((p) => p.name)));
            const shown = () => tonePage.evaluate(`JSON.stringify({ piece: document.getElementById('piece').value,
                text: document.getElementById('piece-text').value, textShown: !document.getElementById('text-values').hidden,
                fields: document.getElementById('fields').hidden, label: document.getElementById('text-label').textContent,
                command: document.getElementById('command').textContent, file: document.getElementById('command-file').textContent,
                download: document.getElementById('param-name').textContent, about: document.getElementById('piece-about').textContent,
                address: location.hash, report: window.velmorPage.report })`);
            const first = JSON.parse(await shown());
            expect(first.piece === 'tone' && first.textShown && first.fields && first.text === list[list.length - 1].template,
                '#piece=tone: the tone, its shipped file as text', JSON.stringify(first).slice(0, 300));
            expect(first.label.startsWith('vl_tone.txt (one number, the pitch in Hz)') && first.about === 'a single sine tone' &&
                first.file === 'vl_tone.txt' && first.download === 'vl_tone.txt', 'the tone: its file named where the page names it',
                JSON.stringify(first).slice(0, 400));
            expect(first.command === 'velmor -p=tone -s=9 -f=velmor.wav' && first.report.includes('a.test.tone'),
                'the tone: the console command and the report', `${first.command} / ${first.report.slice(0, 120)}`);

            await setPieceText(tonePage, 'loud');
            const refused = await tonePage.evaluate(`document.getElementById('text-refusal').textContent`);
            const refusedThere = (await native('loud', ['-p=tone', '-s=9', '-f=out.wav'], 'vl_tone.txt', toneBinary)).stdout.trim();
            expect(refusedThere !== '' && refused === refusedThere && await tonePage.evaluate(`document.getElementById('play').disabled`),
                'the tone: a refused file shows the console\'s message', `${refused} / ${refusedThere}`);
            await setPieceText(tonePage, '882\n');
            const address = await tonePage.evaluate('location.hash');
            expect(new URLSearchParams(address.slice(1)).get('piece') === 'tone', 'the tone: the address names it', address);
            const wav = await download('download-wav', tonePage);
            expect(lastName === 'velmor-tone-seed9.wav', 'the tone: the WAV is named by the piece and the seed', lastName);
            const want = await native('882\n', ['-p=tone', '-s=9', '-f=out.wav'], 'vl_tone.txt', toneBinary);
            expect(want.wav !== null && wav.equals(want.wav), `the tone: the page's WAV is the native build's, byte for byte (${wav.length} bytes)`,
                `${wav.length} bytes from the page, ${want.wav ? want.wav.length : 'none'} from the console`);
            const paramFile = (await download('download-param', tonePage)).toString();
            expect(lastName === 'vl_tone.txt' && paramFile === '882\n', 'the tone: the download of vl_tone.txt', lastName);

            // Another piece edited as text and back: each keeps its own text.
            const choose = (name) => tonePage.evaluate(`(() => { const e = document.getElementById('piece'); e.value = '${name}'; e.dispatchEvent(new Event('change')); })()`);
            const other = list.find((p) => p.name !== 'tone' && p.name !== list[0].name);
            await choose(other.name);
            const away = JSON.parse(await shown());
            await choose('tone');
            const back = JSON.parse(await shown());
            expect(away.text === other.template && away.command === `velmor -p=${other.name} -s=9 -f=velmor.wav` && back.text === '882\n',
                `the tone, then ${other.name} and back: each piece keeps its text`, JSON.stringify([away.text.slice(0, 40), away.command, back.text]));
            await choose(list[0].name);
            const home = JSON.parse(await shown());
            expect(home.fields === false && !home.textShown && home.command === 'velmor -s=9 -f=velmor.wav' && !home.address.includes('piece='),
                'the first piece: its controls, no -p= and no piece in the address', JSON.stringify(home).slice(0, 300));
            expect(tonePage.errors.length === 0, 'with a third piece: no errors on the page', tonePage.errors.join('; '));
        } finally {
            toneServer.server.kill();
            rmSync(toneFolder, { recursive: true, force: true });
        }
    }

    // The spectrogram's axes: frequency labels at the left, times below, drawn on their own layer.
    const axes = JSON.parse(await page.evaluate(`(() => {
        const g = document.getElementById('axes').getContext('2d');
        const left = g.getImageData(0, 0, 44, 144).data, bottom = g.getImageData(44, 144, 596, 16).data;
        const lit = (d) => { let n = 0; for (let k = 0; k < d.length; k += 4) if (d[k] > 150 && d[k + 3] > 150) ++n; return n; };
        return JSON.stringify({ left: lit(left), bottom: lit(bottom) });
    })()`));
    expect(axes.left > 50 && axes.bottom > 10, 'the spectrogram has a frequency axis and a time axis', JSON.stringify(axes));

    // Pause holds the sound where it is, and the same button goes on from there.
    await page.evaluate(`document.getElementById('play').click()`);
    await page.until('window.velmorPage.playedFrames > 44100', 30000);
    await page.evaluate(`document.getElementById('pause').click()`);
    await page.until(`window.velmorPage.state === 'paused'`, 5000);
    const held = await page.evaluate('window.velmorPage.playedFrames');
    await new Promise((r) => setTimeout(r, 600));
    const still = await page.evaluate('window.velmorPage.playedFrames');
    expect(held === still && await page.evaluate(`document.getElementById('pause').textContent === 'Resume'`), 'Pause holds the sound', `${held} then ${still}`);
    await page.evaluate(`document.getElementById('pause').click()`);
    await page.until(`window.velmorPage.state === 'playing' && window.velmorPage.playedFrames > ${still + 22050}`, 30000);
    expect(await page.evaluate(`document.getElementById('pause').textContent === 'Pause'`), 'Resume goes on from where it was');
    await page.evaluate(`document.getElementById('stop').click()`);

    // Play forever: variant after variant, each with the next seed, shown as it comes in.
    const duration = await page.evaluate(`document.getElementById('duration').value`);
    await setText('duration', '1');
    await page.evaluate(`document.getElementById('forever').checked = true`);
    const firstSeed = Number(await page.evaluate(`document.getElementById('seed').value`));
    await page.evaluate(`document.getElementById('play').click()`);
    await page.until('window.velmorPage.seeds.length >= 3 && window.velmorPage.playedFrames > 2.3 * 44100', 60000);
    const endless = JSON.parse(await page.evaluate(`JSON.stringify({ seeds: window.velmorPage.seeds, shown: document.getElementById('seed').value,
        title: document.title, media: navigator.mediaSession && navigator.mediaSession.metadata ? navigator.mediaSession.metadata.title : '' })`));
    const wantSeeds = [firstSeed, firstSeed + 1, firstSeed + 2].map(String);
    expect(JSON.stringify(endless.seeds.slice(0, 3)) === JSON.stringify(wantSeeds) && endless.shown === wantSeeds[2] &&
        endless.title.endsWith(`seed ${wantSeeds[2]}`) && endless.media.endsWith(`seed ${wantSeeds[2]}`),
        'play forever: three variants with the next seeds, the seed shown as each comes in', JSON.stringify(endless));
    await page.evaluate(`document.getElementById('stop').click()`);
    await page.evaluate(`document.getElementById('forever').checked = false`);
    await setText('seed', String(firstSeed));
    await setText('duration', duration);

    // The player's checks (page-player-checks.mjs): the controls in words, the focus, the bars,
    // the file banner, axe-core's rules on a desktop's and a phone's screen, the slow link.
    await controlsInWords({ browser, page, port, expect, native });
    await focusAndBars({ page, expect });
    await fileBanner({ browser, webBuild, expect });
    for (const [screen, metrics] of [['a desktop', { width: 1280, height: 800, mobile: false }], ['a phone', { width: 390, height: 844, mobile: true }]]) {
        await page.call('Emulation.setDeviceMetricsOverride', { ...metrics, deviceScaleFactor: 1 });
        await page.until(`innerWidth === ${metrics.width}`, 10000);
        const fits = JSON.parse(await page.evaluate(`scrollTo(0, 0), JSON.stringify({ width: document.documentElement.scrollWidth,
            bottoms: ['seed', 'play', 'stop', 'spectrogram'].map((id) => document.getElementById(id).getBoundingClientRect().bottom) })`));
        expect(fits.width <= metrics.width && fits.bottoms.every((b) => b <= metrics.height),
            `on ${screen}'s screen (${metrics.width} x ${metrics.height}): no sideways scrolling, the seed, Play, Stop and the spectrogram on the first screen`, JSON.stringify(fits));
        const violations = await axeViolations(page);
        expect(violations.length === 0, `axe-core: no violation on ${screen}'s screen`, violations.join('; '));
    }
    await page.call('Emulation.clearDeviceMetricsOverride', {});
    await slowLink({ browser, port, expect });
    await firstVisit({ port, expect });
    console.log(`screenshot: ${path.join(webBuild, 'page-screenshot.png')}`);
} catch (e) {
    expect(false, 'the page test ran to its end', e.stack);
} finally {
    await browser.close();
    server.kill();
    rmSync(downloads, { recursive: true, force: true });
}
for (const section of [everyCore, oneThreadWhereNotIsolated, hourLongDownload]) {
    try {
        await section();
    } catch (e) {
        expect(false, `${section.name} ran to its end`, e.stack);
    }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
