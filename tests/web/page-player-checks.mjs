// The page's player checks that page-in-chromium.mjs runs on its served page: the controls in the
// listener's words (the length through the field and the slider alike, the strings piece's list
// and its root's alternative word), the focus handed on by Play and Stop, the colours of the bars
// and of the file banner (WCAG's contrast), axe-core's accessibility rules, and the page on a
// slow link: the values shown before the module has come, and a Play tap before then played; a
// first visit, whose Play tap survives the page's load of itself.
import { execFileSync } from 'node:child_process';
import { launchChromium } from './chromium.mjs';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { inflateSync } from 'node:zlib';

// A PNG screenshot's pixels as RGBA: 8 bits a channel, RGB or RGBA, the five row filters.
export function decodePng(png) {
    let at = 8, width = 0, height = 0, type = 0;
    const data = [];
    while (at < png.length) {
        const length = png.readUInt32BE(at), kind = png.toString('latin1', at + 4, at + 8);
        const body = png.subarray(at + 8, at + 8 + length);
        if (kind === 'IHDR') {
            [width, height, type] = [body.readUInt32BE(0), body.readUInt32BE(4), body[9]];
            if (body[8] !== 8 || (type !== 2 && type !== 6)) throw new Error(`PNG of depth ${body[8]}, type ${type}`);
        }
        if (kind === 'IDAT') data.push(body);
        at += 12 + length;
    }
    const channels = type === 6 ? 4 : 3, stride = width * channels;
    const raw = inflateSync(Buffer.concat(data));
    const out = new Uint8Array(width * height * 4);
    let previous = new Uint8Array(stride);
    for (let y = 0; y < height; ++y) {
        const filter = raw[y * (stride + 1)];
        const row = Uint8Array.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
        for (let x = 0; x < stride; ++x) {
            const a = x >= channels ? row[x - channels] : 0, b = previous[x], c = x >= channels ? previous[x - channels] : 0;
            const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
            const predicted = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
            row[x] = (row[x] + predicted) & 255;
        }
        for (let x = 0; x < width; ++x) {
            for (let k = 0; k < 3; ++k) out[(y * width + x) * 4 + k] = row[x * channels + k];
            out[(y * width + x) * 4 + 3] = channels === 4 ? row[x * channels + 3] : 255;
        }
        previous = row;
    }
    return { width, height, rgba: out };
}

// WCAG's relative luminance of an sRGB colour of 0..255 channels, and the contrast of two.
const linear = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
export const luminance = ([r, g, b]) => 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
export const contrast = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
};

// In the page: the colour of every element's own text under `selector` and the colour of the
// first background behind it that is not transparent.
const textColours = (selector) => `JSON.stringify([...document.querySelectorAll(${JSON.stringify(selector)})].flatMap((e) => {
    const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
    if (!own || e.offsetParent === null && getComputedStyle(e).position !== 'fixed') return [];
    const rgb = (text) => (text.match(/[0-9.]+/g) || []).map(Number);
    let back = e;
    while (back && rgb(getComputedStyle(back).backgroundColor)[3] === 0) back = back.parentElement;
    return [{ what: e.tagName.toLowerCase() + (e.id ? '#' + e.id : ''), text: rgb(getComputedStyle(e).color),
              back: back ? rgb(getComputedStyle(back).backgroundColor) : [255, 255, 255] }];
}))`;

// axe-core's engine (npm's package, installed by scripts/install-deps), run in the page.
function axeSource() {
    let root = '';
    try { root = execFileSync('npm', ['root', '-g'], { encoding: 'utf8' }).trim(); } catch { /* no npm */ }
    const file = path.join(root, 'axe-core', 'axe.min.js');
    return existsSync(file) ? readFileSync(file, 'utf8') : null;
}
export async function axeViolations(on) {
    const source = axeSource();
    if (source === null) return ['axe-core is not installed (scripts/install-deps installs it)'];
    // The page's own `module` (its engine) is not a CommonJS module to axe's loader.
    if (!(await on.evaluate('typeof axe !== "undefined"'))) {
        await on.evaluate(`(function (module, define) {\n${source}\n})(undefined, undefined)`).catch((e) => {
            throw new Error(`axe-core did not load: ${e.message.slice(-300)}`);
        });
    }
    const found = JSON.parse(await on.evaluate(`axe.run(document).then((r) => JSON.stringify(r.violations.map((v) =>
        \`\${v.id}: \${v.nodes.map((n) => n.target.join(' ')).join(', ')}\`)))`));
    return found;
}

const set = (on, id, value, event = 'input') => on.evaluate(`(() => { const e = document.getElementById(${JSON.stringify(id)});
    e.value = ${JSON.stringify(value)}; e.dispatchEvent(new Event(${JSON.stringify(event)})); return e.value; })()`);

// The length of the piece the page shows before play ("0:00.0 / M:SS.T"), in seconds.
const shownLength = async (on) => {
    const m = /\/ (\d+):(\d+\.\d)$/.exec(await on.evaluate(`document.getElementById('time').textContent`));
    return m ? Number(m[1]) * 60 + Number(m[2]) : NaN;
};

// The nine controls of the first piece on `page` (stopped), and the strings piece in a tab of its own.
export async function controlsInWords({ browser, page, port, expect, native }) {
    const duration = await page.evaluate(`document.getElementById('duration').value`);
    // Any length the reader takes, typed or slid: the slider stands at the length typed, and the
    // slider's own position gives back a length within half its spacing (1.8 % between
    // positions) and its three digits, which the reader takes and the page shows as the piece's length.
    for (const typed of ['0.5', '64', '3600', '7200', '86400', '6233059']) {
        await set(page, 'duration', typed);
        const position = await page.evaluate(`document.getElementById('duration-range').value`);
        const shownTyped = await shownLength(page);
        const slid = await set(page, 'duration-range', position) && await page.evaluate(`document.getElementById('duration').value`);
        const valid = await page.evaluate('window.velmorPage.valid');
        const shownSlid = await shownLength(page);
        expect(Math.abs(Number(slid) - Number(typed)) <= 0.015 * Number(typed) && valid &&
            Math.abs(shownTyped - Number(typed)) < 0.1 && Math.abs(shownSlid - Number(slid)) < 0.1,
            `a length of ${typed} s: the slider stands there and gives it back (${slid} s), the reader takes both`,
            JSON.stringify({ position, slid, valid, shownTyped, shownSlid }));
    }
    const ends = JSON.parse(await page.evaluate(`(() => {
        const r = document.getElementById('duration-range'), t = document.getElementById('duration');
        const at = (p) => { r.value = String(p); r.dispatchEvent(new Event('input')); return t.value; };
        const all = []; for (let p = Number(r.min); p <= Number(r.max); p += 37) all.push(Number(at(p)));
        return JSON.stringify({ low: at(r.min), high: at(r.max), rising: all.every((x, k) => k === 0 || x >= all[k - 1]), valid: window.velmorPage.valid });
    })()`));
    expect(ends.low === '0' && ends.high === '6233059' && ends.rising && ends.valid,
        'the length\'s slider runs from 0 s to 6233059 s, the longest the reader takes, rising all the way', JSON.stringify(ends));
    await set(page, 'duration', duration);
    const words = await page.evaluate(`document.getElementById('fields').textContent`);
    expect(!/control block|16-bit|65535|\bblocks\b/i.test(words), 'the limits are in seconds and Hz, not in control blocks or 16-bit terms',
        (words.match(/.{0,40}(control block|16-bit|65535|\bblocks\b).{0,40}/i) || [''])[0]);

    // The strings piece: its scale as a list of the names its reader takes, its root's slider
    // with "random" at the left end, each writing its line into the file.
    const strings = await browser.newPage();
    await strings.goto(`http://127.0.0.1:${port}/#piece=strings&seed=3`);
    await strings.until('window.velmorPage && window.velmorPage.ready', 30000);
    const refusal = (await native('scale = none\n', ['-p=strings', '-s=3', '-f=out.wav'], 'vl_strings.txt')).stdout;
    const names = [...(/one of (.*), not "none"/.exec(refusal) || ['', ''])[1].split(', ').filter(Boolean), 'random'];
    const list = JSON.parse(await strings.evaluate(`JSON.stringify([...document.getElementById('key-scale-list').options].map((o) => o.value))`));
    expect(names.length > 2 && JSON.stringify([...list].sort()) === JSON.stringify([...names].sort()),
        'the strings piece: scale is a list of the names its reader takes', `${JSON.stringify(list)} / ${refusal.trim()}`);
    const line = (key) => strings.evaluate(`document.getElementById('piece-text').value.split('\\n').find((l) => l.startsWith('${key} ='))`);
    await set(strings, 'key-scale-list', 'hirajoshi', 'change');
    const chose = { line: await line('scale'), valid: await strings.evaluate('window.velmorPage.valid') };
    await set(strings, 'piece-text', (await strings.evaluate(`document.getElementById('piece-text').value`)).replace(/^scale = \S+/m, 'scale = suspended'));
    const typed = await strings.evaluate(`document.getElementById('key-scale-list').value`);
    await set(strings, 'key-scale', 'pentatonic');
    const unnamed = await strings.evaluate(`JSON.stringify([document.getElementById('key-scale-list').selectedIndex, document.getElementById('text-refusal').textContent])`);
    const wantUnnamed = (await native((await strings.evaluate(`document.getElementById('piece-text').value`)), ['-p=strings', '-s=3', '-f=out.wav'], 'vl_strings.txt')).stdout.trim();
    expect(/^scale = hirajoshi +# /.test(chose.line) && chose.valid && typed === 'suspended' && JSON.stringify([-1, wantUnnamed]) === unnamed,
        'the strings piece: a name chosen from the list is its line, a name typed is shown in the list, another is refused', JSON.stringify({ chose, typed, unnamed }));
    await set(strings, 'key-scale', 'random');

    const root = JSON.parse(await strings.evaluate(`(() => {
        const r = document.getElementById('key-root-range'), t = document.getElementById('key-root');
        const at = (p) => { r.value = String(p); r.dispatchEvent(new Event('input')); return [t.value, window.velmorPage.valid]; };
        const left = at(r.min), mid = at(220);
        t.value = 'random'; t.dispatchEvent(new Event('input'));
        return JSON.stringify({ left, mid, back: r.value === r.min, limits: t.parentElement.querySelector('.unit').textContent,
            line: document.getElementById('piece-text').value.split('\\n').find((l) => l.startsWith('root =')) });
    })()`));
    expect(root.left[0] === 'random' && root.left[1] && root.mid[0] === '220' && root.mid[1] && root.back &&
        root.line.startsWith('root = random') && root.limits === '55 to 440 Hz, or random at the left end',
        'the strings piece: root\'s slider has random at its left end, Hz above it', JSON.stringify(root));
    const length = JSON.parse(await strings.evaluate(`(() => {
        const r = document.getElementById('key-duration-range'), t = document.getElementById('key-duration');
        const at = (p) => { r.value = String(p); r.dispatchEvent(new Event('input')); return t.value; };
        return JSON.stringify({ low: at(r.min), high: at(r.max), limits: t.parentElement.querySelector('.unit').textContent });
    })()`));
    expect(length.low === '1' && length.high === '86400' && length.limits === '1 to 86400 s',
        'the strings piece: the length\'s slider reaches every length its reader takes, in seconds', JSON.stringify(length));
    const heading = await strings.evaluate(`document.getElementById('report-heading').textContent`);
    const title = await strings.evaluate(`readPieces(module).find((p) => p.name === 'strings').title`);
    expect(heading.includes(title) && !/cluster/i.test(heading) && await strings.evaluate(`document.getElementById('command-file').textContent === 'vl_strings.txt'`),
        'the strings piece: the report\'s heading and the console hint name it and its file', heading);
    const violations = await axeViolations(strings);
    expect(violations.length === 0, 'axe-core: no violation on the strings piece\'s page', violations.join('; '));
    // Its controls on a phone's screen too: no sideways scrolling.
    await strings.call('Emulation.setDeviceMetricsOverride', { width: 390, height: 844, deviceScaleFactor: 1, mobile: true });
    await strings.until('innerWidth === 390', 10000);
    const wide = await strings.evaluate('document.documentElement.scrollWidth');
    expect(wide <= 390, 'the strings piece\'s controls on a phone\'s screen: no sideways scrolling', `${wide} px`);
    expect(strings.errors.length === 0, 'no errors on the strings piece\'s page', strings.errors.join('; '));
}

// Play and Stop, which disable themselves, hand the focus on to the button that takes over; a
// piece that ends does too. The bars are in the page's colours, not glaring white.
export async function focusAndBars({ page, expect }) {
    const duration = await page.evaluate(`document.getElementById('duration').value`);
    const focused = () => page.evaluate('document.activeElement ? document.activeElement.id : ""');
    await page.evaluate(`(() => { const b = document.getElementById('play'); b.focus(); b.click(); })()`);
    await page.until(`window.velmorPage.state === 'playing' && window.velmorPage.playedFrames > 44100`, 30000);
    const afterPlay = await focused();
    // The bars while they show something: the time part played and the level of the sound.
    const bars = JSON.parse(await page.evaluate(`JSON.stringify(['progress', 'level'].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return { x: r.x + scrollX, y: r.y + scrollY, width: r.width, height: r.height, scale: 1 };
    }))`));
    const glaring = [];
    for (const clip of bars) {
        const shot = decodePng(Buffer.from((await page.call('Page.captureScreenshot', { format: 'png', clip })).data, 'base64'));
        let bright = 0;
        for (let k = 0; k < shot.rgba.length; k += 4) if (luminance(shot.rgba.subarray(k, k + 3)) > 0.5) ++bright;
        glaring.push(bright / (shot.rgba.length / 4));
    }
    expect(glaring.every((share) => share < 0.02), 'the progress and level bars are not glaring white on the dark page (share of bright pixels)', JSON.stringify(glaring));
    await page.evaluate(`(() => { const b = document.getElementById('stop'); b.focus(); b.click(); })()`);
    const afterStop = await focused();
    await set(page, 'duration', '0.5');
    await page.evaluate(`(() => { const b = document.getElementById('play'); b.focus(); b.click(); })()`);
    await page.until(`window.velmorPage.state === 'playing'`, 30000);
    await page.evaluate(`document.getElementById('stop').focus()`);
    await page.until(`window.velmorPage.state === 'stopped' && window.velmorPage.ended`, 30000);
    const afterEnd = await focused();
    expect(afterPlay === 'pause' && afterStop === 'play' && afterEnd === 'play',
        'the focus goes to Pause from Play, and to Play from Stop and at the end of the piece', JSON.stringify({ afterPlay, afterStop, afterEnd }));
    await set(page, 'duration', duration);
}

// Opened as a file, the banner's words, commands and link are readable: WCAG AA's 4.5:1.
export async function fileBanner({ browser, webBuild, expect }) {
    const asFile = await browser.newPage();
    await asFile.goto(`file://${path.join(webBuild, 'page', 'index.html')}`);
    await asFile.until('window.velmorPage && window.velmorPage.fileMessage !== undefined', 30000);
    const colours = JSON.parse(await asFile.evaluate(textColours('#served, #served *')));
    const ratios = colours.map((c) => ({ what: c.what, ratio: Number(contrast(c.text, c.back).toFixed(2)) }));
    const lowest = Math.min(...ratios.map((r) => r.ratio));
    console.log(`the file banner's lowest contrast: ${lowest}:1`);
    expect(ratios.some((r) => r.what === 'code') && lowest >= 4.5, 'opened as a file, the banner\'s text, commands and link have a contrast of 4.5:1 at least',
        JSON.stringify(ratios));
    const violations = await axeViolations(asFile);
    expect(violations.length === 0, 'axe-core: no violation on the page opened as a file', violations.join('; '));
}

// On a slow link ("Slow 4G" as Chromium's tools have it: 562.5 ms of latency, 180 kB/s): the
// values come before the module, whose request is held until the test lets it go; a Play tap
// while it is held, or even before the page's script has come (held as well), waits and then
// plays.
export async function slowLink({ browser, port, expect }) {
    const profile = { offline: false, latency: 562.5, downloadThroughput: 180000, uploadThroughput: 84375 };
    const cases = [
        { what: 'a Play tap after the values, before the module', hold: ['velmor_page_simd.js', 'velmor_page_plain.js'], tapUntil: 'window.velmorPage && window.velmorPage.valuesAt !== undefined' },
        { what: 'a Play tap before the page\'s script', hold: ['app.js', 'velmor_page_simd.js', 'velmor_page_plain.js'], tapUntil: `document.getElementById('play') !== null` },
    ];
    for (const c of cases) {
        const on = await browser.newPage();
        await on.call('Network.enable');
        await on.call('Network.setCacheDisabled', { cacheDisabled: true });
        await on.call('Network.emulateNetworkConditions', profile);
        // Every request of the page goes on at once except those held, which go on when let go.
        const held = [];
        let letGo = false;
        const stopListening = browser.onEvent((m) => {
            if (m.method !== 'Fetch.requestPaused') return;
            const name = new URL(m.params.request.url).pathname.split('/').pop();
            if (!letGo && c.hold.includes(name)) held.push({ name, id: m.params.requestId });
            else on.call('Fetch.continueRequest', { requestId: m.params.requestId }).catch(() => {});
        });
        await on.call('Fetch.enable', { patterns: [{ urlPattern: '*' }] });
        try {
            const asked = Date.now();
            await on.call('Page.navigate', { url: `http://127.0.0.1:${port}/` });
            await on.until(c.tapUntil, 30000);
            // The request held has reached the test (its pause can come after the values).
            for (const end = Date.now() + 30000; !held.some((h) => h.name === c.hold[0]);) {
                if (Date.now() > end) throw new Error(`${c.hold[0]} was not asked for within 30 s`);
                await new Promise((r) => setTimeout(r, 50));
            }
            const before = JSON.parse(await on.evaluate(`JSON.stringify({ module: typeof module !== 'undefined' && module !== null,
                values: ['basefreq', 'duration', 'voltilt'].map((k) => document.getElementById(k) ? document.getElementById(k).value : null),
                at: window.velmorPage && window.velmorPage.valuesAt !== undefined ? performance.timeOrigin + window.velmorPage.valuesAt : null })`));
            await on.evaluate(`document.getElementById('play').click()`);
            const waiting = await on.evaluate(`window.velmorPage ? document.getElementById('play-state').textContent : 'no script yet'`);
            const heldNames = held.map((h) => h.name);
            letGo = true;
            for (const h of held.splice(0)) await on.call('Fetch.continueRequest', { requestId: h.id });
            await on.until(`window.velmorPage && window.velmorPage.ready && window.velmorPage.state === 'playing' && window.velmorPage.playedFrames > 22050`, 60000);
            const after = JSON.parse(await on.evaluate(`JSON.stringify({ peak: window.velmorPage.peak, message: document.getElementById('play-state').textContent,
                shipped: (() => { const v = parseParamFile(readPieces(module)[0].template); return ['basefreq', 'duration', 'voltilt'].map((k) => v[k]); })() })`));
            // From the test's own clock, the page's start included (and any load of it again).
            if (before.at !== null) console.log(`${c.what}: the values shown ${Math.round(before.at - asked)} ms after the page was asked for, on the slow link, the module held`);
            expect(!before.module && heldNames.includes(c.hold[0]) && waiting !== '' && after.peak > 0.01 && after.message === '' &&
                (c.hold.includes('app.js') || JSON.stringify(before.values) === JSON.stringify(after.shipped)),
                `on a slow link, ${c.what}: it waits, then plays${c.hold.includes('app.js') ? '' : ' (the shipped values shown before the module)'}`,
                JSON.stringify({ before, waiting, heldNames, after }));
            await on.evaluate(`document.getElementById('stop').click()`);
        } catch (e) {
            expect(false, `on a slow link, ${c.what}: it waits, then plays`, e.message);
        } finally {
            letGo = true;
            for (const h of held.splice(0)) await on.call('Fetch.continueRequest', { requestId: h.id }).catch(() => {});
            stopListening();
            await on.call('Fetch.disable').catch(() => {});
        }
        expect(on.errors.length === 0, `on a slow link, ${c.what}: no errors on the page`, on.errors.join('; '));
    }
}

// A first visit, in a browser of its own with a fresh profile (no service worker yet) and
// Chromium's own rule on sound that starts by itself: the page registers its worker and loads
// itself again. The worker's script is held (for the whole browser) until the test lets it go, so
// that the page cannot load itself again before the tap. The values are shown before then, and a
// Play tap made then survives the load and plays:
// - a tap of the visitor's (a mouse press), on a slow link: the sound starts with no other tap;
// - a click that was not the visitor's (made by a script): the browser holds the sound, one line
//   says so, and a tap elsewhere on the page starts it.
export async function firstVisit({ port, expect }) {
    const profile = { offline: false, latency: 562.5, downloadThroughput: 180000, uploadThroughput: 84375 };
    const heldLine = /holds the sound until you tap the page/;
    const tapAt = async (on, selector) => {
        const { x, y } = JSON.parse(await on.evaluate(`(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
            return JSON.stringify({ x: r.left + r.width / 2, y: r.top + r.height / 2 }); })()`));
        for (const type of ['mousePressed', 'mouseReleased']) await on.call('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 });
    };
    const cases = [
        { what: 'a tap of the visitor\'s, on a slow link', slow: true, tap: (on) => tapAt(on, '#play') },
        { what: 'a click made by a script', slow: false, tap: (on) => on.evaluate(`document.getElementById('play').click()`) },
    ];
    for (const c of cases) {
        const browser = await launchChromium({ autoplay: false });
        const held = [];
        let letGo = false;
        const stopListening = browser.onEvent((m) => {
            if (m.method !== 'Fetch.requestPaused' || m.sessionId) return;
            if (!letGo) held.push(m.params.requestId);
            else browser.send('Fetch.continueRequest', { requestId: m.params.requestId }).catch(() => {});
        });
        const what = `a first visit, ${c.what}`;
        try {
            await browser.send('Fetch.enable', { patterns: [{ urlPattern: '*/service-worker.js*' }] });
            const on = await browser.newPage();
            if (c.slow) {
                await on.call('Network.enable');
                await on.call('Network.setCacheDisabled', { cacheDisabled: true });
                await on.call('Network.emulateNetworkConditions', profile);
            }
            const asked = Date.now();
            await on.call('Page.navigate', { url: `http://127.0.0.1:${port}/` });
            await on.until(`window.velmorPage && window.velmorPage.valuesAt !== undefined && document.getElementById('duration').value !== ''`, 30000);
            for (const end = Date.now() + 30000; held.length === 0;) {
                if (Date.now() > end) throw new Error('service-worker.js was not asked for within 30 s');
                await new Promise((r) => setTimeout(r, 50));
            }
            const before = JSON.parse(await on.evaluate(`JSON.stringify({ isolated: crossOriginIsolated, controlled: Boolean(navigator.serviceWorker.controller),
                duration: document.getElementById('duration').value, at: performance.timeOrigin + window.velmorPage.valuesAt })`));
            if (c.slow) console.log(`${what}: the values shown ${Math.round(before.at - asked)} ms after the page was asked for, before it loads itself again`);
            await c.tap(on);
            const tapped = await on.evaluate('window.velmorEarlyPlay === true');
            letGo = true;
            for (const id of held.splice(0)) await browser.send('Fetch.continueRequest', { requestId: id });
            await on.until(`crossOriginIsolated && window.velmorPage && window.velmorPage.ready && window.velmorPage.state === 'playing'`, 60000);
            if (c.slow) {
                await on.until(`window.velmorPage.playedFrames > 22050`, 60000);
            } else {
                await on.until(`window.velmorPage.soundHeld === true`, 10000);
                const waiting = JSON.parse(await on.evaluate(`JSON.stringify({ played: window.velmorPage.playedFrames, message: document.getElementById('play-state').textContent })`));
                expect(waiting.played === 0 && heldLine.test(waiting.message), `${what}: it plays after the load, the browser holds the sound, and one line says so`, JSON.stringify(waiting));
                await tapAt(on, 'h1');
                await on.until(`window.velmorPage.playedFrames > 22050`, 60000);
            }
            const after = JSON.parse(await on.evaluate(`JSON.stringify({ peak: window.velmorPage.peak, message: document.getElementById('play-state').textContent,
                kept: sessionStorage.getItem('velmor-early-play'), held: window.velmorPage.soundHeld === true })`));
            expect(!before.isolated && !before.controlled && before.duration !== '' && tapped && after.peak > 0.01 && after.message === '' && after.kept === null && !after.held,
                `${what}: the values shown before the page loads itself again, the tap made then plays after it${c.slow ? ' with no other tap' : ' once the page is tapped'}`,
                JSON.stringify({ before, tapped, after }));
            await on.evaluate(`document.getElementById('stop').click()`);
            expect(on.errors.length === 0, `${what}: no errors on the page`, on.errors.join('; '));
        } catch (e) {
            expect(false, `${what}: the tap survives the load and plays`, e.message);
        } finally {
            stopListening();
            await browser.close();
        }
    }
}
