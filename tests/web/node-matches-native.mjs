// The node build of velmor against the native program: the shipped piece, every example (shortened),
// the strings piece,
// a table of seeded parameter files and the command-line cases (quiet runs and the WAV stream on
// standard output among them, --set=, -c= from a file, standard input and a pipe, --template,
// --forever), each run by both in a folder of its own; the WAV files, the console
// text and the exit statuses must be the same to the byte.
// usage: node node-matches-native.mjs NATIVE_VELMOR WEB_VELMOR_JS SOURCE_DIR
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, rmSync, readdirSync, copyFileSync } from 'node:fs';
import { tmpdir, availableParallelism } from 'node:os';
import path from 'node:path';

const [nativeBinary, webScript, sourceDir] = process.argv.slice(2).map((a) => path.resolve(a));
if (!sourceDir) {
    console.error('usage: node node-matches-native.mjs NATIVE_VELMOR WEB_VELMOR_JS SOURCE_DIR');
    process.exit(2);
}

const keys = ['basefreq', 'offsetratio', 'duration', 'variability', 'sinesperblock', 'sineblocks',
    'sinelen', 'phasespread', 'voltilt'];
const paramText = (v) => keys.map((k) => `${k}=${v[k]}`).join('\n') + '\n';
const readParams = (text) => Object.fromEntries(text.trim().split(/\s+/).map((t) => t.split('=')));

// A fixed generator, so that the table of seeded files is the same on every run.
function lcg(seed) {
    let s = seed >>> 0;
    return () => (s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296;
}
const rand = lcg(20240615);
const pick = (lo, hi, digits = 3) => (lo + rand() * (hi - lo)).toFixed(digits);
const int = (lo, hi) => String(lo + Math.floor(rand() * (hi - lo + 1)));

const cases = [];
const add = (name, params, args = ['-s=1', '-f=out.wav']) => cases.push({ name, text: typeof params === 'string' ? params : paramText(params), args });

add('shipped vl_param.txt', readFileSync(path.join(sourceDir, 'vl_param.txt'), 'utf8'));
for (const file of readdirSync(path.join(sourceDir, 'examples')).filter((f) => f.endsWith('.txt')).sort()) {
    const p = readParams(readFileSync(path.join(sourceDir, 'examples', file), 'utf8'));
    p.duration = String(Math.min(Number(p.duration), 12));
    add(`example ${file} (12 s at most)`, p, ['-s=7', '-f=out.wav']);
}
// The strings piece (-p=strings): its shipped file and its examples, 10 s of each.
for (const file of ['vl_strings.txt', ...(existsSync(path.join(sourceDir, 'examples', 'strings'))
    ? readdirSync(path.join(sourceDir, 'examples', 'strings')).filter((f) => f.endsWith('.txt')).sort().map((f) => `examples/strings/${f}`) : [])]) {
    if (!existsSync(path.join(sourceDir, file))) continue;
    const text = readFileSync(path.join(sourceDir, file), 'utf8').replace(/^(duration\s*=\s*)[0-9.]+/m, '$110');
    cases.push({ name: `strings piece ${file} (10 s)`, text, file: 'vl_strings.txt', args: ['-p=strings', '-s=5', '-f=out.wav'] });
}
// Seeded files over the whole range of the piece, up to 1024 voices.
for (let n = 0; n < 24; ++n) {
    const sinesperblock = Number(int(1, 40));
    const sineblocks = Number(int(1, Math.max(1, Math.floor(1024 / sinesperblock))));
    add(`seeded file ${n}`, {
        basefreq: pick(20, 2000), offsetratio: pick(-0.5, 2), duration: pick(0.5, 6, 2),
        variability: pick(0, 30), sinesperblock, sineblocks, sinelen: pick(0.01, 4),
        phasespread: pick(0, 0.5), voltilt: pick(0.3, 1.5),
    }, [`-s=${Math.floor(rand() * 4294967296)}`, '-f=out.wav']);
}
// Edges: an open-ended run, nothing to render, odd number forms, oscillators that leave the
// table's range, and every refusal of the parameter reader.
const base = { basefreq: 110, offsetratio: 0.5, duration: 1, variability: 3, sinesperblock: 4,
    sineblocks: 3, sinelen: 0.3, phasespread: 0.05, voltilt: 0.9 };
const edges = [
    ['open-ended run', { duration: -0.004 }],
    ['duration 0', { duration: 0 }],
    ['negative duration', { duration: -5 }],
    ['number forms', { basefreq: '1.1e2', offsetratio: '0x1p-1', variability: '+3.', sinesperblock: '004' }],
    ['frequencies beyond the sample rate', { basefreq: 30000, offsetratio: 1.3, variability: 9000 }],
    ['negative frequencies', { basefreq: -300, offsetratio: 0.2 }],
    ['1024 voices', { sinesperblock: 32, sineblocks: 32, duration: 0.5 }],
    ['too many voices', { sinesperblock: 33, sineblocks: 32 }],
    ['sixteen-bit wrap of counts', { sinesperblock: 65537, sineblocks: 65535 }],
    ['no sines', { sinesperblock: 0 }],
    ['note shorter than a block', { sinelen: 0.001 }],
    ['voltilt with no usable volume', { voltilt: -1, sineblocks: 2 }],
    ['infinite value', { variability: 'inf' }],
    ['duration out of range', { duration: 1e7 }],
    ['misspelt keys of the right length', 'basefrex=110\noffsetratiO=0.5\nduration=1\nvariability=3\nsinesperblock=4\nsineblocks=3\nsinelen=0.3\nphasespread=0.05\nvoltilt=0.9\n'],
    ['missing tokens', 'basefreq=110 offsetratio=0.5 duration=1\n'],
    ['short token', 'basefreq=110 offsetratio=0.5 duration=1 variability=3 sinesperblock=4 sineblocks=3 sinelen=0.3 phase=1 voltilt=0.9'],
];
for (const [name, change] of edges)
    add(name, typeof change === 'string' ? change : { ...base, ...change });
const shipped = readFileSync(path.join(sourceDir, 'vl_param.txt'), 'utf8');
const shortShipped = paramText({ ...readParams(shipped), duration: 2 });
for (const args of [[], ['-h'], ['-x', '-s=3'], ['bare'], ['-s=abc'], ['-s=4294967296'], ['-f='],
    ['-f=no/such/folder/out.wav', '-s=2'], ['-f=a.wav', '-f=out.wav', '-s=9'], ['-s=5', '-f=out.wav', '-h']])
    cases.push({ name: `options ${JSON.stringify(args)}`, text: shortShipped, args });
cases.push({ name: 'no parameter file', text: null, args: ['-s=1', '-f=out.wav'] });
// Quiet runs and the WAV stream on standard output, with the console on standard error (as lines,
// since it is not a terminal here): both streams compared.
for (const args of [['-q', '-s=1', '-f=out.wav'], ['-s=1', '-q', '-f=-'], ['-s=1', '-f=-'], ['-q', '-s=x']])
    cases.push({ name: `streams ${JSON.stringify(args)}`, text: shortShipped, args, stderr: true });
// The file's depth, as the program's: 24-bit and float WAV files and streams, and the refusals of
// a depth or a quality that the format does not take.
for (const args of [['-s=1', '-b=24', '-f=out.wav'], ['-s=1', '-b=32', '-f=out.wav'], ['-q', '-s=1', '-b=24', '-f=-'],
    ['-s=1', '-b=32', '-f=x.flac'], ['-s=1', '-b=8', '-f=out.wav'], ['-s=1', '--quality=0.5', '-f=out.wav']])
    cases.push({ name: `depth ${JSON.stringify(args)}`, text: shortShipped, args, stderr: true });
// The option table: values on the command line, parameter files named, read from standard input
// and from a pipe, the templates, refusals of the options, and an endless run read for a while;
// the same bytes, console text and statuses from both. `files` are written beside the parameter
// file; `shell` runs the program's command line ("$@") inside bash.
const stringsShort = readFileSync(path.join(sourceDir, 'vl_strings.txt'), 'utf8').replace(/^(duration\s*=\s*)[0-9.]+/m, '$12');
const optionTable = [
    { args: ['-s=2', '--set=duration=1', '--set=variability=7', '-f=out.wav'] },
    { args: ['-q', '-s=2', '--set=sineblocks=3', '-f=out.wav'], stderr: true },
    { args: ['-s=2', '--set=duration=1', '-f=out.wav'], text: null },
    { args: ['-s=2', '--set=voltilts=1', '-f=out.wav'] },
    { args: ['-s=2', '--set=sinelen=0', '-f=out.wav'] },
    { args: ['-s=2', '--set=duration', '-f=out.wav'] },
    { args: ['-p=strings', '-s=4', '--set=tempo=96', '--set=bells=1', '-f=out.wav'], text: stringsShort, file: 'vl_strings.txt' },
    { args: ['-p=strings', '-s=4', '--set=tempo=500', '-f=out.wav'], text: stringsShort, file: 'vl_strings.txt' },
    { args: ['-s=2', '-c=mine.txt', '-f=out.wav'], text: null, files: { 'mine.txt': shortShipped } },
    { args: ['-s=2', '-c=none.txt', '-f=out.wav'] },
    { args: ['-s=2', '-c=-', '-f=out.wav'], shell: '"$@" < vl_param.txt' },
    { args: ['-s=2', '-c=-', '-f=out.wav'], shell: 'cat vl_param.txt | "$@"' },
    { args: ['-p=strings', '-s=2', '-c=-', '-f=out.wav'], text: stringsShort, file: 'vl_strings.txt', shell: 'cat vl_strings.txt | "$@"' },
    { args: ['-s=2', '-c=-', '-f=out.wav'], shell: 'printf "tempo = 3" | "$@"' },
    { args: ['-s=2', '-c=/dev/stdin', '-f=out.wav'], shell: 'cat vl_param.txt | "$@"' },
    { args: ['-s=2', '-f=out.wav'], shell: '"$@" -c=<(sed s/duration=2/duration=1/ vl_param.txt)' },
    { args: ['--template'] },
    { args: ['-p=strings', '--template'] },
    { args: ['-p='] },
    { args: ['-s=1', '-r=48000', '-f=-'], stderr: true },
    { args: ['-s=1', '-r=44000', '-f=out.wav'] },
    { args: ['--seed=5', '-f=out.wav'] },
    { args: ['--forever', '-f=out.wav'] },
    { args: ['--forever'] },
    // Read for a few variants, then the reader goes: how far the run got by then is a race, so
    // standard error is compared up to the line of the first variant that began within what
    // was read (0.5 s: 88064 bytes a variant, 0.3 s: 52736), and both must end on the write error.
    { args: ['-q', '--forever', '-s=4294967295', '--set=duration=0.5', '-f=-'], stderr: true, stderrUpTo: 'variant 4: ',
        shell: '"$@" | head -c 300000; exit ${PIPESTATUS[0]}' },
    { args: ['--forever', '-s=8', '--set=duration=0.3', '-f=-'], stderr: true, stderrUpTo: 'variant 4: ',
        shell: '"$@" | head -c 200000; exit ${PIPESTATUS[0]}' },
];
for (const o of optionTable)
    cases.push({ ...o, name: `option table ${JSON.stringify(o.args)}${o.shell ? ` in ${o.shell}` : ''}`, text: o.text === undefined ? shortShipped : o.text });
// The program renders on node's threads as on the native ones: one, three, and all of them.
const voices1024 = paramText({ ...readParams(shipped), sinesperblock: 32, sineblocks: 32, duration: 3 });
for (const args of [['-j=1'], ['-j=3'], []])
    cases.push({ name: `1024 voices (3 s) ${JSON.stringify(args)}`, text: voices1024, args: ['-s=21', '-f=out.wav', ...args] });

// The plain build, for engines without WebAssembly SIMD, run from a folder that holds only it and
// the launcher, so that a run that matches can only have come from it: forced (VELMOR_WASM=plain),
// and chosen by the launcher where a module with a SIMD instruction does not validate.
const plainDir = mkdtempSync(path.join(tmpdir(), 'velmor-plain-'));
for (const file of ['velmor.js', 'velmor-program-plain.js', 'velmor-program-plain.worker.js'])
    copyFileSync(path.join(path.dirname(webScript), file), path.join(plainDir, file));
const noSimd = path.join(plainDir, 'no-simd.cjs');
writeFileSync(noSimd, 'const validate = WebAssembly.validate;\n' +
    'WebAssembly.validate = (bytes) => !new Uint8Array(bytes).includes(0xfd) && validate(bytes);\n');
const plain = { script: path.join(plainDir, 'velmor.js'), env: { ...process.env, VELMOR_WASM: 'plain' } };
const stringsText = readFileSync(path.join(sourceDir, 'vl_strings.txt'), 'utf8').replace(/^(duration\s*=\s*)[0-9.]+/m, '$110');
cases.push(
    { name: 'plain build: shipped vl_param.txt (8 s)', text: paramText({ ...readParams(shipped), duration: 8 }), args: ['-s=1', '-f=out.wav'], ...plain },
    { name: 'plain build: 1024 voices (1.5 s)', text: paramText({ ...readParams(shipped), sinesperblock: 32, sineblocks: 32, duration: 1.5 }),
        args: ['-s=11', '-f=out.wav'], ...plain },
    { name: 'plain build: strings piece (10 s)', text: stringsText, file: 'vl_strings.txt', args: ['-p=strings', '-s=5', '-f=out.wav'], ...plain },
    { name: 'plain build chosen where SIMD does not validate: shipped vl_param.txt (2 s)', text: shortShipped, args: ['-s=3', '-f=out.wav'],
        script: path.join(plainDir, 'velmor.js'), nodeOptions: ['-r', noSimd] });

function run(command, args, dir, env = process.env) {
    return new Promise((resolve) => {
        execFile(command, args, { cwd: dir, env, encoding: 'buffer', maxBuffer: 1 << 28 }, (error, stdout, stderr) => {
            // A child ended by a signal reports it as the shell would, 128 + its number.
            const status = !error ? 0 : typeof error.code === 'number' ? error.code : error.signal ? `signal ${error.signal}` : `failed: ${error.code}`;
            const wav = existsSync(path.join(dir, 'out.wav')) ? readFileSync(path.join(dir, 'out.wav')) : null;
            resolve({ status, stdout, stderr, wav });
        });
    });
}

async function compare(c) {
    const results = [];
    for (const [command, prefix, env] of [[nativeBinary, []], [process.execPath, [...(c.nodeOptions ?? []), c.script ?? webScript], c.env]]) {
        const dir = mkdtempSync(path.join(tmpdir(), 'velmor-web-'));
        if (c.text !== null) writeFileSync(path.join(dir, c.file ?? 'vl_param.txt'), c.text);
        for (const [name, text] of Object.entries(c.files ?? {})) writeFileSync(path.join(dir, name), text);
        results.push(c.shell ? await run('/bin/bash', ['-c', c.shell, 'bash', command, ...prefix, ...c.args], dir, env)
            : await run(command, [...prefix, ...c.args], dir, env));
        rmSync(dir, { recursive: true, force: true });
    }
    const [n, w] = results;
    const problems = [];
    if (n.status !== w.status) problems.push(`exit status ${n.status} native, ${w.status} node`);
    if (!n.stdout.equals(w.stdout)) problems.push(`console text differs (${n.stdout.length} bytes native, ${w.stdout.length} node)`);
    if (c.stderrUpTo) {
        const cut = (b) => b.indexOf(c.stderrUpTo) < 0 ? null : b.subarray(0, b.indexOf(c.stderrUpTo));
        const [nc, wc] = [cut(n.stderr), cut(w.stderr)];
        if (!nc || !wc || !nc.equals(wc)) problems.push(`standard error differs before "${c.stderrUpTo}"`);
        for (const [who, r] of [['native', n], ['node', w]])
            if (!r.stderr.toString().endsWith('could not write standard output: Broken pipe\n')) problems.push(`${who} does not end on the write error`);
    } else if (c.stderr && !n.stderr.equals(w.stderr)) {
        problems.push(`standard error differs (${n.stderr.length} bytes native, ${w.stderr.length} node)`);
    }
    if ((n.wav === null) !== (w.wav === null)) problems.push(`WAV file written by only one of them`);
    else if (n.wav && !n.wav.equals(w.wav)) problems.push(`WAV files differ (${n.wav.length} bytes native, ${w.wav.length} node)`);
    return { c, problems, bytes: n.wav ? n.wav.length : 0, status: n.status, stdoutBytes: n.stdout.length };
}

// The node build writes WAV only: another format is refused before anything renders, with a
// message and exit status 1, also in a quiet run, and no file is left at the name.
async function formatsRefused() {
    const problems = [];
    for (const args of [['-s=1', '-f=out.flac'], ['-q', '-s=1', '-f=out.flac'], ['-s=1', '-f=out.ogg'], ['-s=1', '-f=out.opus'],
        ['-q', '-s=1', '-r=48000', '-f=out.wav'], ['-s=1', '-r=22050', '-f=out.flac'], ['-s=1', '--set=duration=1', '-f=out.ogg']]) {
        const dir = mkdtempSync(path.join(tmpdir(), 'velmor-web-'));
        writeFileSync(path.join(dir, 'vl_param.txt'), shortShipped);
        const r = await run(process.execPath, [webScript, ...args], dir);
        const left = readdirSync(dir).filter((f) => f !== 'vl_param.txt');
        rmSync(dir, { recursive: true, force: true });
        const text = r.stdout.toString() + r.stderr.toString();
        if (r.status !== 1 || !text.includes('the WebAssembly build writes WAV at 44100 Hz only\n') || left.length)
            problems.push(`${args.join(' ')} under node: status ${r.status}, files ${JSON.stringify(left)}, text ${JSON.stringify(text.slice(0, 160))}`);
    }
    return problems;
}

// The node build only refuses live output, which the native one may or may not find a device for.
async function liveRefused() {
    const problems = [];
    for (const args of [['-l', '-s=1'], ['-l', '--forever', '-s=1']]) {
        const dir = mkdtempSync(path.join(tmpdir(), 'velmor-web-'));
        writeFileSync(path.join(dir, 'vl_param.txt'), shortShipped);
        const r = await run(process.execPath, [webScript, ...args], dir);
        rmSync(dir, { recursive: true, force: true });
        const text = r.stdout.toString();
        if (r.status !== 1 || !text.includes('live output could not be opened: not available in the WebAssembly build\n') ||
            text.includes('variant 1'))
            problems.push(`${args.join(' ')} under node: status ${r.status}, console text ends ${JSON.stringify(text.slice(-120))}`);
    }
    return problems;
}

// Stopped by a signal once it has rendered a while: as the native program, the node build ends
// with 128 + the signal's number and the stop's message, and leaves a valid file whose frames are
// the first frames of the whole piece's. A second signal while stopping is the process's end.
async function stoppedBySignal(signal, status) {
    const text = paramText({ ...readParams(shipped), sineblocks: 60, sinesperblock: 16, duration: 20 });
    const full = await (async () => {
        const dir = mkdtempSync(path.join(tmpdir(), 'velmor-web-'));
        writeFileSync(path.join(dir, 'vl_param.txt'), text);
        const r = await run(nativeBinary, ['-s=3', '-f=out.wav'], dir);
        rmSync(dir, { recursive: true, force: true });
        return r.wav;
    })();
    const dir = mkdtempSync(path.join(tmpdir(), 'velmor-web-'));
    writeFileSync(path.join(dir, 'vl_param.txt'), text);
    const child = spawn(process.execPath, [webScript, '-s=3', '-f=out.wav'], { cwd: dir, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (d) => {
        out += d;
        // Stopped once the progress bar shows that a few blocks are written.
        if (out.includes('.\r') && !child.stopAsked) {
            child.stopAsked = true;
            child.kill(signal);
        }
    });
    const code = await new Promise((resolve) => child.on('exit', (c, sig) => resolve(c ?? `signal ${sig}`)));
    const wav = readFileSync(path.join(dir, 'out.wav'));
    rmSync(dir, { recursive: true, force: true });
    const le32 = (b, at) => b.readUInt32LE(at);
    const problems = [];
    if (code !== status) problems.push(`exit status ${code}, not ${status}`);
    if (!/\nrender stopped after [0-9.]+ seconds\n {12}\.{54}\n$/.test(out)) problems.push(`console text ends ${JSON.stringify(out.slice(-100))}`);
    if (le32(wav, 4) + 8 !== wav.length || le32(wav, 40) + 44 !== wav.length) problems.push('WAV sizes do not match the file');
    if ((wav.length - 44) % 512 !== 0) problems.push('WAV does not end on a whole block');
    if (wav.length >= full.length || !wav.subarray(44).equals(full.subarray(44, wav.length))) problems.push('frames are not the first frames of the whole piece');
    return { name: `node build stopped by ${signal}`, problems, bytes: wav.length };
}

// A write error (here a file-size limit): as the native program, the node build says what failed
// and where what was written is kept, exits 1, leaves the earlier file at the name, and keeps the
// same whole blocks with their sizes filled in.
async function writeError() {
    const kept = [];
    for (const [command, prefix] of [[nativeBinary, []], [process.execPath, [webScript]]]) {
        const dir = mkdtempSync(path.join(tmpdir(), 'velmor-web-'));
        writeFileSync(path.join(dir, 'vl_param.txt'), shipped);
        writeFileSync(path.join(dir, 'out.wav'), 'an earlier take');
        const r = await run('/bin/sh', ['-c', 'ulimit -f 2000; exec "$@"', 'sh', command, ...prefix, '-s=1', '-f=out.wav'], dir);
        const text = r.stdout.toString();
        const named = /\ncould not write out\.wav: File too large\nwhat was written is kept in (out\.wav\.partial-\w{6}\.wav)\n$/.exec(text);
        const temp = named && existsSync(path.join(dir, named[1])) ? readFileSync(path.join(dir, named[1])) : null;
        kept.push({ status: r.status, text: text.slice(-160), earlier: r.wav ? r.wav.toString() : null, temp });
        rmSync(dir, { recursive: true, force: true });
    }
    const problems = [];
    for (const [who, k] of [['native', kept[0]], ['node', kept[1]]]) {
        if (k.status !== 1) problems.push(`${who}: exit status ${k.status}`);
        if (k.earlier !== 'an earlier take') problems.push(`${who}: the earlier file at the name was changed`);
        if (!k.temp) problems.push(`${who}: no kept take named (console text ends ${JSON.stringify(k.text)})`);
        else if (k.temp.readUInt32LE(40) + 44 !== k.temp.length || (k.temp.length - 44) % 512 !== 0)
            problems.push(`${who}: the kept take is not whole blocks with its sizes`);
    }
    if (kept[0].temp && kept[1].temp && !kept[0].temp.equals(kept[1].temp)) problems.push('the kept takes differ');
    return { name: 'node build after a write error', problems, bytes: kept[1].temp ? kept[1].temp.length : 0 };
}

const queue = [...cases];
const outcomes = [];
const workers = Array.from({ length: Math.min(6, availableParallelism()) }, async () => {
    for (let c; (c = queue.shift());) outcomes.push(await compare(c));
});
await Promise.all(workers);
rmSync(plainDir, { recursive: true, force: true });
const live = await liveRefused();
const formats = await formatsRefused();
const stops = [await stoppedBySignal('SIGINT', 130), await stoppedBySignal('SIGTERM', 143), await stoppedBySignal('SIGHUP', 129),
    await writeError()];

let failed = (live.length > 0 ? 1 : 0) + (formats.length > 0 ? 1 : 0);
for (const o of outcomes.sort((a, b) => cases.indexOf(a.c) - cases.indexOf(b.c))) {
    if (o.problems.length) {
        ++failed;
        console.log(`FAIL ${o.c.name} (${o.c.args.join(' ')}): ${o.problems.join('; ')}`);
    } else {
        console.log(`ok   ${o.c.name} (${o.c.args.join(' ')}): status ${o.status} both, ${o.bytes} WAV bytes, ${o.stdoutBytes} bytes on standard output`);
    }
}
for (const p of live) console.log(`FAIL ${p}`);
if (!live.length) console.log('ok   -l and -l --forever under node: refused with its reason, status 1');
for (const p of formats) console.log(`FAIL ${p}`);
if (!formats.length) console.log('ok   .flac, .ogg, .opus and -r= under node: refused before the render, status 1, no file');
for (const s of stops) {
    if (s.problems.length) ++failed;
    console.log(s.problems.length ? `FAIL ${s.name}: ${s.problems.join('; ')}` : `ok   ${s.name}: a valid file of ${s.bytes} bytes`);
}
console.log(`${outcomes.length + 2 + stops.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
