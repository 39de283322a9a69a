// The page: the pieces of the console program's list to choose from, the nine values of the
// sine-cluster piece's vl_param.txt as sliders and fields, any other piece's file as text, each
// checked by the console program's own parameter reader; Play renders ahead in a worker and plays
// through an AudioWorklet at 44100 Hz; the downloads are the console program's WAV file and the
// parameter file behind it.
'use strict';

// The one piece whose file is a fixed set of numeric values, shown as the controls below; every
// other piece's file is edited as text.
const fieldsPiece = 'clusters';

// The nine values in file order, with the guide's one-line explanation, the limits the parameter
// file sets, in seconds and Hz as a listener hears them, and the slider's range (the field takes
// any value the file does). The length's slider is spaced by ratio, from a tenth of a second to
// the longest length the reader takes.
const values = [
    { key: 'basefreq', name: 'Pitch of the lowest cluster', unit: 'Hz', min: 20, max: 2000, step: 0.01,
      explain: 'Pitch of the first cluster; all sines of a cluster start on its pitch.',
      limits: 'Any finite number of Hz; above 22050 Hz a sine folds back, below 0 Hz it sounds as its mirror image.' },
    { key: 'offsetratio', name: 'Spacing of the clusters', unit: '× basefreq', min: -1, max: 2, step: 0.01,
      explain: 'Spacing of the clusters: cluster c starts at basefreq × (1 + c × offsetratio).',
      limits: 'Any finite number; 1 gives the harmonic series, 0 one pitch, a negative value descends.' },
    { key: 'duration', name: 'Length of the piece', unit: 's', min: 0, max: 6233059, log: true,
      explain: 'Length of the piece and of the file; the fade-out begins sineblocks + 4 notes before the end.',
      limits: 'From 0 s (nothing) to 6233059 s (72 days); from −0.0058 s to −0.0029 s it plays until the piece ends by itself.' },
    { key: 'variability', name: 'Drift of each new note', unit: 'Hz', min: 0, max: 50, step: 0.1,
      explain: 'Every new note moves its sine’s frequency by a random amount up to ± this.',
      limits: 'Any finite number of Hz; 0 keeps every sine on its cluster’s pitch, the same bytes for every seed.' },
    { key: 'sinesperblock', name: 'Sines in a cluster', unit: 'sines', min: 1, max: 128, step: 1,
      explain: 'Sines per cluster, spread across the stereo field: more make a thicker cluster.',
      limits: 'A whole number, at least 1; at most 1024 sines in all the clusters together.' },
    { key: 'sineblocks', name: 'Clusters', unit: 'clusters', min: 1, max: 128, step: 1,
      explain: 'Number of clusters.',
      limits: 'A whole number, at least 1; at most 1024 sines in all the clusters together.' },
    { key: 'sinelen', name: 'Length of a note', unit: 's', min: 0.01, max: 20, step: 0.01,
      explain: 'Length of one note: a quarter rising, three quarters falling; the piece’s clock.',
      limits: 'From 0.0029 s to 190.2 s, in steps of 0.0029 s (a longer one starts again from 0 s); under 47.5 s, or the clusters’ fade-outs at the end are cut short.' },
    { key: 'phasespread', name: 'Extra wait of each cluster', unit: 's', min: 0, max: 2, step: 0.01,
      explain: 'Extra wait per cluster: cluster c’s notes begin every sinelen + c × phasespread.',
      limits: 'From 0 s to 190.2 s, in steps of 0.0029 s (a longer one starts again from 0 s); 0 keeps the clusters in step.' },
    { key: 'voltilt', name: 'Tilt of the volumes', unit: 'ratio', min: 0, max: 2, step: 0.01,
      explain: 'Volume ratio between neighbouring clusters; below 1 the low clusters are louder.',
      limits: 'Use a positive value; the clusters’ volumes may not sum to 0.' },
];

// A slider's positions and the values they stand for. Evenly spaced, the position is the value.
// Spaced by ratio (a range over several powers of ten), a position stands for a value of three
// significant digits, the ends for the range's own ends, so that the slider reaches every length
// from the shortest to the longest; a range from 0 has 0 at its first position and then starts
// at a tenth of the unit. An alternative word to a number (root = random) is the slider's left
// end, a notch below the range.
const ratioPositions = 1000;
function sliderScale({ min, max, log = false, word = undefined, step = 'any' }) {
    if (log) {
        const from = min > 0 ? min : 0.1, first = min > 0 ? 0 : 1;
        const span = Math.log(max / from);
        return {
            min: 0, max: ratioPositions, step: 1,
            toValue: (pos) => {
                if (pos <= 0) return String(min);
                if (pos >= ratioPositions) return String(max);
                return String(Number((from * Math.exp(span * (pos - first) / (ratioPositions - first))).toPrecision(3)));
            },
            toPosition: (x) => {
                if (!(x > min)) return 0;
                const pos = first + Math.round((ratioPositions - first) * Math.log(x / from) / span);
                return Math.max(first, Math.min(ratioPositions, pos));
            },
        };
    }
    if (word !== undefined) {
        // A whole number of the slider's steps, so that the range's own values stay on them.
        const notch = step === 'any' ? (max - min) / 40 : step * Math.ceil((max - min) / 40 / step);
        return {
            min: Number((min - notch).toFixed(12)), max, step,
            toValue: (pos) => (Number(pos) < min ? word : String(pos)),
            toPosition: (x) => Math.max(min, x),
            word,
        };
    }
    return { min, max, step, toValue: (pos) => String(pos), toPosition: (x) => x };
}

// The slider of a control as its text stands: a number at its place, the alternative word at the
// left end; any other text leaves it where it is.
function showOnSlider(range, scale, text) {
    if (scale.word !== undefined && text.trim() === scale.word) range.value = String(scale.min);
    else if (text.trim() !== '' && Number.isFinite(Number(text))) range.value = String(scale.toPosition(Number(text)));
    range.setAttribute('aria-valuetext', text);
}
const seedMessage = 'the seed of -s= must be a whole number from 0 to 4294967295';
const sampleRate = 44100;
const blockFrames = 128;
const aheadSeconds = 2;    // how far the render runs ahead of playback
const blocksPerAsk = 43;   // about an eighth of a second

const $ = (id) => document.getElementById(id);
const fields = {};         // key -> { row, range, text, refusal }
let module = null;
// The module's list of pieces, the first the default: { name, description, title, file, layout, template }.
let pieceList = [];
const texts = {};          // the file of each piece edited as text, by name
let printSink = () => {};  // where the module's standard output goes
// What the tests (and a curious reader of the console) can look at.
const status = window.velmorPage = { ready: false, state: 'stopped', playedFrames: 0, peak: 0, valid: false, report: '',
                                     seeds: [] };

// ---- the values of a piece whose file is "key = value" lines ----

// Its keys as its shipped file gives them, each with its value and what its comment says of it
// (a continued comment included), and what the comment names: a range "(a to b)", with an
// alternative word after it ("(55 to 440), or random"), or a list of names ("a, b, or random");
// its unit where it starts with one (seconds, Hz, beats per minute).
const unitWords = [['seconds', 's'], ['Hz', 'Hz'], ['beats per minute', 'beats a minute']];
function keysOf(template) {
    const keyed = [];
    for (const line of template.split('\n')) {
        const m = /^([A-Za-z_][A-Za-z0-9_]*)\s*=\s*([^#\s]*)\s*(?:#\s*(.*))?$/.exec(line);
        if (m) {
            keyed.push({ key: m[1], value: m[2], about: m[3] ?? '' });
        } else if (keyed.length && /^\s+#/.test(line)) {
            keyed[keyed.length - 1].about += ' ' + line.replace(/^\s+#\s*/, '');
        }
    }
    for (const k of keyed) {
        const range = /\((-?[0-9.]+) to (-?[0-9.]+)\)(?:, or ([a-z]+))?/.exec(k.about);
        if (range) {
            [k.min, k.max] = [Number(range[1]), Number(range[2])];
            if (range[3]) k.word = range[3];
        }
        const list = /^((?:[a-z][a-z-]*, )+)or ([a-z][a-z-]*)/.exec(k.about);
        if (list) k.names = [...list[1].split(', ').filter((n) => n !== ''), list[2]];
        k.unit = (unitWords.find(([word]) => k.about.startsWith(word)) ?? [])[1] ?? '';
    }
    return keyed;
}

// A key's control in the listener's words: its name and the comment's words before the range,
// and the range in its unit; a list of names is named by its key alone.
const keyTitle = (k) => {
    const name = k.key[0].toUpperCase() + k.key.slice(1);
    const words = k.names ? '' : k.about.replace(/\s*\(.*$/, '').replace(/[:;,]\s.*$/, '');
    // A unit alone ("seconds") says less than the key's own name.
    return words && !unitWords.some(([word]) => word === words) ? `${name}: ${words}` : name;
};
const keyLimits = (k) => (k.min === undefined ? '' : `${k.min} to ${k.max}${k.unit ? ` ${k.unit}` : ''}${k.word ? `, or ${k.word} at the left end` : ''}`);

// A slider over a range spans it evenly unless it covers several powers of ten (a length from
// a second to a day), where it is spaced by ratio; a range of whole numbers moves in whole steps.
function keyScale(k) {
    const whole = [k.min, k.max, Number(k.value)].every(Number.isInteger) && k.max - k.min <= 1000;
    if (k.min > 0 && k.max / k.min >= 100 && k.word === undefined) return sliderScale({ min: k.min, max: k.max, log: true });
    const step = whole ? 1 : 10 ** Math.floor(Math.log10((k.max - k.min) / 1000));
    return sliderScale({ min: k.min, max: k.max, word: k.word, step });
}

// The value of `key` in a file of lines, as the piece reads it; none where the file leaves it out.
function lineValue(text, key) {
    for (const line of text.split('\n')) {
        const m = /^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*([^#\s]*)/.exec(line);
        if (m && m[1] === key) return m[2];
    }
    return undefined;
}

// The file with `key` set to `value`: the value on the key's line replaced, its comment kept, or
// a line added where the file leaves the key out.
function withLineValue(text, key, value) {
    const lines = text.split('\n');
    for (let n = 0; n < lines.length; ++n) {
        const m = /^(\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*)([^#\s]*)(.*)$/.exec(lines[n]);
        if (m && m[2] === key) {
            // The comment keeps its column where the value's length allows.
            const rest = m[4];
            const pad = rest.startsWith(' ') ? ' '.repeat(Math.max(1, m[3].length + rest.length - rest.trimStart().length - value.length)) : '';
            lines[n] = m[1] + value + (rest.trimStart() ? pad + rest.trimStart() : rest);
            return lines.join('\n');
        }
    }
    return text + (text.endsWith('\n') || text === '' ? '' : '\n') + `${key} = ${value}\n`;
}

// A control for each key of the piece's file: a slider where its comment names a range, a list
// where it names the values; the text below stays the file itself, and either follows the other.
let keyControls = {};        // key -> { k, text, range, scale, list } of the piece shown
function buildKeyFields() {
    const p = chosenPiece();
    const box = $('key-fields');
    box.innerHTML = '';
    keyControls = {};
    if (hasFields() || p.layout !== 'key = value lines') return;
    for (const k of keysOf(p.template)) {
        const row = document.createElement('div');
        row.className = 'field keyed';
        const slider = k.min !== undefined && (Number.isFinite(Number(k.value)) || k.value === k.word);
        const scale = slider ? keyScale(k) : null;
        const title = keyTitle(k);
        row.innerHTML = `<label for="key-${k.key}">${title} <code>${k.key} =</code></label>
            ${slider ? `<input type="range" id="key-${k.key}-range" min="${scale.min}" max="${scale.max}" step="${scale.step}" aria-label="${title}, slider">`
                     : k.names ? `<select id="key-${k.key}-list" aria-label="${title}, list">${k.names.map((n) => `<option>${n}</option>`).join('')}</select>`
                     : '<span></span>'}
            <input type="text" id="key-${k.key}" spellcheck="false" autocomplete="off">
            <span class="unit">${keyLimits(k)}</span>
            <p class="explain">${k.about}</p>`;
        box.appendChild(row);
        const text = row.querySelector('input[type=text]'), range = row.querySelector('input[type=range]'), list = row.querySelector('select');
        const set = (value) => {
            $('piece-text').value = texts[pieceName()] = withLineValue($('piece-text').value, k.key, value);
            changed();
        };
        text.addEventListener('input', () => {
            if (range) showOnSlider(range, scale, text.value);
            if (list) showInList(list, text.value);
            set(text.value);
        });
        if (range) range.addEventListener('input', () => {
            text.value = scale.toValue(range.value);
            range.setAttribute('aria-valuetext', text.value);
            set(text.value);
        });
        if (list) list.addEventListener('change', () => { text.value = list.value; set(list.value); });
        keyControls[k.key] = { k, text, range, scale, list };
    }
    showKeyFields();
}

// A list shows the name the text gives, or none where the text names none of its names.
function showInList(list, value) {
    const at = [...list.options].findIndex((o) => o.value === value.trim());
    list.selectedIndex = at;
}

// The controls as the text stands: a key the file leaves out shows its shipped value.
function showKeyFields() {
    if (hasFields()) return;
    for (const { k, text, range, scale, list } of Object.values(keyControls)) {
        const value = lineValue($('piece-text').value, k.key) ?? k.value;
        if (document.activeElement !== text) text.value = value;
        if (range) showOnSlider(range, scale, value);
        if (list) showInList(list, value);
    }
}

// ---- the values ----

function buildFields() {
    for (const v of values) {
        const row = document.createElement('div');
        row.className = 'field';
        const scale = sliderScale(v);
        row.innerHTML = `<label for="${v.key}">${v.name} <code>${v.key}=</code></label>
            <input type="range" id="${v.key}-range" min="${scale.min}" max="${scale.max}" step="${scale.step}" aria-label="${v.name}, slider">
            <input type="text" id="${v.key}" spellcheck="false" autocomplete="off">
            <span class="unit">${v.unit}</span>
            <p class="explain">${v.explain}</p>
            <p class="limits">${v.limits}</p>
            <p class="read-as" id="${v.key}-read"></p>
            <p class="refusal" id="${v.key}-refusal" role="alert"></p>`;
        $('fields').appendChild(row);
        const f = { row, scale, range: row.querySelector('input[type=range]'), text: row.querySelector('input[type=text]'),
                    refusal: row.querySelector('.refusal') };
        f.range.addEventListener('input', () => {
            f.text.value = scale.toValue(f.range.value);
            f.range.setAttribute('aria-valuetext', f.text.value);
            changed();
        });
        f.text.addEventListener('input', () => { syncRange(f); changed(); });
        fields[v.key] = f;
    }
}

const syncRange = (f) => showOnSlider(f.range, f.scale, f.text.value);

// The values of a parameter file as the console program reads them: nine tokens separated by
// white space, the key of each skipped by its length.
function parseParamFile(text) {
    const tokens = text.split(/[ \t\n\v\f\r]+/).filter((t) => t !== '');
    const out = {};
    values.forEach((v, k) => { out[v.key] = tokens[k] !== undefined ? tokens[k].slice(v.key.length + 1) : ''; });
    return out;
}

// The pieces of the module's list.
function readPieces(m) {
    const text = (what, k) => m.ccall(`velmor_piece_${what}`, 'string', ['number'], [k]);
    return Array.from({ length: m._velmor_piece_count() }, (_, k) => ({
        name: text('name', k), description: text('description', k), title: text('title', k),
        file: text('file', k), layout: text('layout', k), template: text('template', k),
    }));
}

// The piece chosen on the page, by its name on the command line (-p=NAME).
const pieceName = () => $('piece').value;
const chosenPiece = () => pieceList.find((p) => p.name === pieceName());
const hasFields = () => pieceName() === fieldsPiece;
const isDefault = () => pieceList.length > 0 && pieceName() === pieceList[0].name;
const paramFileName = () => chosenPiece().file;

function paramText() {
    if (!hasFields()) return $('piece-text').value;
    return values.map((v) => `${v.key}=${fields[v.key].text.value}`).join('\n') + '\n';
}

function setValues(vals) {
    for (const v of values) {
        if (vals[v.key] === undefined) continue;
        fields[v.key].text.value = vals[v.key];
        syncRange(fields[v.key]);
    }
}

// The text in the module's heap for the call `use` makes with its address: passed by ccall as a
// string it would travel on the module's small stack, which a long text overflows.
function withText(m, text, use) {
    const size = m.lengthBytesUTF8(text) + 1;
    const at = m._malloc(size);
    if (!at) throw new Error('the page is out of memory');
    try {
        m.stringToUTF8(text, at, size);
        return use(at);
    } finally {
        m._free(at);
    }
}

// The longest entry of vl_param.txt, key and value together, as the console program reads it.
const longestEntry = 99;

// The refusal beside the field it names: the console program's message, or the page's own for a
// value that would not stay one entry of the file.
function check() {
    for (const v of values) {
        fields[v.key].refusal.textContent = '';
        fields[v.key].row.classList.remove('invalid');
    }
    let valid = true;
    if (module) module.ccall('velmor_choose', 'number', ['string'], [pieceName()]);
    if (!hasFields()) {
        const message = module ? withText(module, paramText(), (at) => module.ccall('velmor_check', 'string', ['number'], [at])).trim() : '';
        $('text-refusal').textContent = message;
        valid = message === '';
    }
    const refuse = (key, message) => {
        fields[key].refusal.textContent = message;
        fields[key].row.classList.add('invalid');
        valid = false;
    };
    for (const v of hasFields() ? values : []) {
        const value = fields[v.key].text.value;
        if (value === '') refuse(v.key, 'enter a value');
        else if (/[ \t\n\v\f\r]/.test(value)) refuse(v.key, 'no spaces in a value: they separate the entries of vl_param.txt');
        else if (v.key.length + 1 + value.length > longestEntry)
            refuse(v.key, `vl_param.txt: the entry for ${v.key}= is longer than ${longestEntry} characters`);
    }
    if (valid && module && hasFields()) {
        const message = withText(module, paramText(), (at) => module.ccall('velmor_check', 'string', ['number'], [at])).trim();
        if (message !== '') {
            const named = values.filter((v) => message.includes(`${v.key}=`)).map((v) => v.key);
            const keys = named.length ? named : message.includes('sinewaves') ? ['sinesperblock', 'sineblocks'] : ['basefreq'];
            for (const key of keys) refuse(key, message);
        }
    }
    showReadAs();
    const seedText = $('seed').value;
    const seedOk = /^[0-9]+$/.test(seedText) && Number(seedText) <= 4294967295;
    $('seed-refusal').textContent = seedOk ? '' : seedMessage;
    $('seed').parentElement.classList.toggle('invalid', !seedOk);
    status.valid = valid && seedOk;
    for (const id of ['play', 'download-wav', 'download-param']) $(id).disabled = !status.valid;
    return status.valid;
}

const seed = () => Number($('seed').value);

// A value whose text is not a plain number ("2,5", "220Hz", "abc", "0x10") is shown beside its
// field as the piece's own reader takes it, which is what plays: the page does not read it
// otherwise.
const plainNumber = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
function showReadAs() {
    for (const v of values) $(`${v.key}-read`).textContent = '';
    if (!module || !hasFields() || values.every((v) => plainNumber.test(fields[v.key].text.value))) return;
    const read = withText(module, paramText(), (at) => module.ccall('velmor_cluster_values', 'string', ['number'], [at])).split(' ');
    values.forEach((v, k) => {
        const text = fields[v.key].text.value;
        if (text !== '' && !plainNumber.test(text)) $(`${v.key}-read`).textContent = `read as ${read[k]} ${v.unit}`;
    });
}

// ---- the address: the piece, its values and the seed, so that a variant can be shared ----

// The piece by name unless it is the default; the values of the sine-cluster piece, or the text of
// another piece's file where it is not the shipped one; the seed. The page's title names the
// piece and the seed, as a bookmark or a tab shows them.
function writeAddress() {
    const q = new URLSearchParams();
    if (!isDefault()) q.set('piece', pieceName());
    if (hasFields()) for (const v of values) q.set(v.key, fields[v.key].text.value);
    else if (paramText() !== chosenPiece().template) q.set('text', paramText());
    q.set('seed', $('seed').value);
    history.replaceState(null, '', '#' + q.toString());
    document.title = `Velmor: ${chosenPiece().title}, seed ${$('seed').value}`;
}

// The address of this variant, for a message or a note; said beside the button when it is copied.
async function copyLink() {
    try {
        await navigator.clipboard.writeText(location.href);
        $('link-state').textContent = 'the link is copied';
    } catch {
        $('link-state').textContent = `copy it from here: ${location.href}`;
    }
}

// An address may hold some of the values only (#seed=5, #basefreq=330): the others come from the
// shipped file, and the page says which. A piece edited as text starts from its shipped file.
let shippedValues = {};
function readAddress() {
    const q = new URLSearchParams(location.hash.slice(1));
    const named = pieceList.find((p) => p.name === q.get('piece'));
    if (!named && !values.some((v) => q.has(v.key)) && !q.has('seed') && !q.has('text')) return false;
    showPiece((named ?? pieceList[0]).name);
    if (q.has('seed')) $('seed').value = q.get('seed');
    if (!hasFields()) {
        $('piece-text').value = texts[pieceName()] = q.has('text') ? q.get('text') : chosenPiece().template;
        showKeyFields();
        return true;
    }
    addressValues(q, shippedValues, paramFileName());
    return true;
}

// The values the address gives, the others from the shipped file, named beside the address.
function addressValues(q, shipped, file) {
    const vals = {};
    const filled = [];
    for (const v of values) {
        if (q.has(v.key)) vals[v.key] = q.get(v.key);
        else {
            vals[v.key] = shipped[v.key] ?? '';
            filled.push(`${v.key}=${vals[v.key]}`);
        }
    }
    setValues(vals);
    $('address-note').textContent = filled.length
        ? `The address does not give ${filled.length === values.length ? 'any value' : 'every value'}; from the shipped ${file}: ${filled.join(' ')}.`
        : '';
    status.filledFromShipped = filled.map((f) => f.split('=')[0]);
}

// Before the module has come (on a slow link seconds later), the first piece's values are shown
// from the address and its shipped file, fetched as text (index.html asks for it at once): the
// module's reader checks them when it is here. Not for another piece, whose controls come from
// the module's copy of its file.
const fieldsFile = 'vl_param.txt';
async function showValuesEarly() {
    const q = new URLSearchParams(location.hash.slice(1));
    if ((q.has('piece') && q.get('piece') !== fieldsPiece) || q.has('text')) return false;
    let text;
    try {
        const answer = await fetch(fieldsFile);
        if (!answer.ok) return false;
        text = await answer.text();
    } catch {
        return false;
    }
    const option = document.createElement('option');
    option.value = fieldsPiece;
    option.textContent = 'loading the list of pieces…';
    $('piece').replaceChildren(option);
    if (q.has('seed')) $('seed').value = q.get('seed');
    if ([...values.map((v) => v.key), 'seed'].some((key) => q.has(key))) addressValues(q, parseParamFile(text), fieldsFile);
    else setValues(parseParamFile(text));
    status.valuesAt = performance.now();
    status.valuesBeforeModule = true;
    return true;
}

// ---- the report and the command line ----

function showReport() {
    if (!status.valid) return;
    const lines = [];
    printSink = (line) => lines.push(line);
    withText(module, paramText(), (at) => module._velmor_start(at, seed(), 0));
    // The piece's length, shown before it plays.
    const blocks = module._velmor_block_count();
    module._velmor_finish();
    if (status.state === 'stopped') {
        totalFrames = blocks < 0 ? 0 : blocks * blockFrames;
        status.playedFrames = 0;
        sentFrames = 0;
        showTime();
    }
    // The console clears the screen with blank lines first; the page starts at the banner.
    while (lines.length && lines[0] === '') lines.shift();
    status.report = lines.join('\n');
    $('report').textContent = status.report;
}

// What the console runs for the download: the piece, unless it is the default, and the seed.
function showCommand() {
    $('command').textContent = `velmor ${isDefault() ? '' : `-p=${pieceName()} `}-s=${$('seed').value} -f=velmor.wav`;
}

let restartTimer = null;
function changed() {
    // Before the module, nothing can be checked: its arrival checks what the fields hold then.
    if (!module) return;
    const ok = check();
    writeAddress();
    showCommand();
    if (!ok) {
        if (status.state !== 'stopped') stop();
        return;
    }
    showReport();
    // A value changed while paused: the next Play plays it. While playing: the piece starts again
    // with the new values.
    if (status.state === 'paused') stop();
    if (status.state !== 'stopped') {
        clearTimeout(restartTimer);
        restartTimer = setTimeout(play, 250);
    }
}

// ---- playback ----

let audio = null, player = null, analyser = null, worker = null;
let sentFrames = 0, totalFrames = 0, renderDone = false, asking = false;

// Made once: the first Play may come before the page has its module, and a second call while the
// first is still adding the worklet would find no player yet.
let audioReady = null;
function audioGraph() {
    audioReady ??= (async () => {
        audio = new AudioContext({ sampleRate });
        await audio.audioWorklet.addModule('player-worklet.js');
        player = new AudioWorkletNode(audio, 'velmor-player', { numberOfInputs: 0, outputChannelCount: [2] });
        analyser = audio.createAnalyser();
        analyser.fftSize = 2048;
        analyser.smoothingTimeConstant = 0;
        player.connect(analyser);
        analyser.connect(audio.destination);
        player.port.onmessage = (e) => {
            // Paused, a report sent just before the pause would move the time on.
            if (status.state !== 'playing') return;
            status.playedFrames = e.data.played;
            status.peak = e.data.peak;
            followVariant();
            showTime();
            askForMore();
            if (renderDone && status.playedFrames >= sentFrames) stop('ended');
        };
    })();
    return audioReady;
}

function askForMore() {
    if (!worker || renderDone || asking) return;
    if (sentFrames - status.playedFrames >= aheadSeconds * sampleRate) return;
    asking = true;
    worker.postMessage({ type: 'more', blocks: blocksPerAsk });
}

// A render worker, with the module's build that the page chose (velmor_page.js). A download's
// renders on every core where the page is isolated, unless the address asks for one thread
// (`threads=1`); Play's on one: playback is paced by the sound, which one thread keeps well ahead
// of even at 1024 voices, and a worker on threads would first start its threads, later sound,
// and keep every core of a phone busy for nothing heard.
function renderWorker(forPlay = false) {
    const asked = new URLSearchParams();
    if (VelmorModule.build === 'plain') asked.set('wasm', 'plain');
    if (forPlay || new URLSearchParams(location.search).get('threads') === '1') asked.set('threads', '1');
    const query = asked.toString();
    return new Worker(query ? `render-worker.js?${query}` : 'render-worker.js');
}

function stopWorker() {
    if (worker) worker.terminate();
    worker = null;
    asking = false;
}

// The variants of this play, in order: where each begins among the frames sent, its seed and its
// length (0 until it is known). Without "play forever" there is one.
let variants = [];
const nextSeed = (s) => String((Number(s) + 1) % 4294967296);

// The variant playing now: the last one whose first frame has been played.
function currentVariant() {
    let v = variants[0];
    for (const w of variants) if (w.start <= status.playedFrames) v = w;
    return v;
}

// As a new variant comes in, the seed shown is its own, and so are the address, the title, the
// command line, the report and the media controls' title.
function followVariant() {
    const v = currentVariant();
    if (!v || $('seed').value === v.seed) return;
    $('seed').value = v.seed;
    writeAddress();
    showCommand();
    showReport();
    mediaTitle();
}

function startRender(seedText) {
    worker = renderWorker(true);
    asking = false;
    renderDone = false;
    const v = { start: sentFrames, seed: seedText, total: 0 };
    variants.push(v);
    status.seeds.push(seedText);
    worker.onmessage = (e) => {
        const m = e.data;
        if (m.type === 'started') {
            v.total = m.blockCount < 0 ? 0 : m.blockCount * blockFrames;
            askForMore();
        } else if (m.type === 'frames') {
            asking = false;
            sentFrames += m.frames.length / 2;
            if (m.frames.length) player.port.postMessage(m.frames, [m.frames.buffer]);
            if (m.done) {
                v.total = sentFrames - v.start;
                // The next variant's first frames follow this one's last: no gap between them.
                if ($('forever').checked) {
                    stopWorker();
                    startRender(nextSeed(seedText));
                    return;
                }
                renderDone = true;
            }
            askForMore();
        }
    };
    worker.postMessage({ type: 'play', text: paramText(), seed: Number(seedText), piece: pieceName() });
}

// A Play tap before the page has its module (on a slow link it comes seconds after the values)
// waits for it and then plays; the audio is started in the tap itself, as a phone allows it
// only there.
let playWaiting = false;
function waitToPlay() {
    playWaiting = true;
    audioGraph();
    audio.resume();
    $('play-state').textContent = 'the engine is loading; it plays as soon as it is here';
}

// The sound starts. A tap kept over the page's load of itself plays without a tap of this page:
// a browser may then hold the sound (its rule against sound that starts by itself), and keep the
// context's start pending, never refused. Chromium lets it start where the tap came just before a
// load of the same page, but not where the tap was not the visitor's own. The piece plays on
// regardless (its first seconds wait in the player), one line says why nothing is heard, and the
// next tap anywhere on the page starts the sound.
const heldLine = 'The browser holds the sound until you tap the page: tap anywhere to start it.';
async function startSound() {
    const resumed = audio.resume();
    // A context the browser lets start does so at once; a held one's start stays pending.
    const started = await Promise.race([resumed.then(() => true), new Promise((resolve) => setTimeout(resolve, 500, false))]);
    if (started || audio.state === 'running') return;
    status.soundHeld = true;
    $('play-state').textContent = heldLine;
    const tapped = () => {
        audio.resume();
        for (const kind of ['pointerdown', 'keydown']) removeEventListener(kind, tapped, true);
    };
    for (const kind of ['pointerdown', 'keydown']) addEventListener(kind, tapped, true);
    resumed.then(() => {
        status.soundHeld = false;
        tapped();
        if ($('play-state').textContent === heldLine) $('play-state').textContent = '';
    });
}

async function play() {
    clearTimeout(restartTimer);
    if (!module) {
        waitToPlay();
        return;
    }
    playWaiting = false;
    $('play-state').textContent = '';
    if (!check()) return;
    stopWorker();
    await audioGraph();
    await startSound();
    player.port.postMessage('clear');
    sentFrames = 0;
    status.playedFrames = 0;
    status.peak = 0;
    status.state = 'playing';
    status.seeds = [];
    variants = [];
    // The button that disables itself hands the focus on, rather than drop it to the page.
    const hadFocus = document.activeElement === $('play');
    $('play').disabled = true;
    $('pause').disabled = false;
    $('pause').textContent = 'Pause';
    $('stop').disabled = false;
    if (hadFocus) $('pause').focus();
    startRender($('seed').value);
    mediaTitle();
    showTime();
}

// Pause holds the sound where it is; the same button goes on from there.
async function pauseOrResume() {
    if (status.state === 'playing') {
        await audio.suspend();
        status.state = 'paused';
        $('pause').textContent = 'Resume';
    } else if (status.state === 'paused') {
        await audio.resume();
        status.state = 'playing';
        $('pause').textContent = 'Pause';
    }
    if ('mediaSession' in navigator) navigator.mediaSession.playbackState = status.state === 'paused' ? 'paused' : 'playing';
}

// The browser's media controls (a locked phone's too): the piece and the seed, play and pause.
function mediaTitle() {
    if (!('mediaSession' in navigator) || typeof MediaMetadata === 'undefined') return;
    navigator.mediaSession.metadata = new MediaMetadata({ title: `${chosenPiece().title}, seed ${$('seed').value}`, artist: 'Velmor' });
    navigator.mediaSession.playbackState = status.state === 'stopped' ? 'none' : status.state;
}

function mediaControls() {
    if (!('mediaSession' in navigator)) return;
    navigator.mediaSession.setActionHandler('play', () => (status.state === 'paused' ? pauseOrResume() : status.state === 'stopped' ? play() : null));
    navigator.mediaSession.setActionHandler('pause', () => (status.state === 'playing' ? pauseOrResume() : null));
    navigator.mediaSession.setActionHandler('stop', () => stop());
}

function stop(how = 'stopped') {
    clearTimeout(restartTimer);
    stopWorker();
    if (player) player.port.postMessage('clear');
    // Paused, the context stays suspended until the next Play resumes it.
    status.state = 'stopped';
    status.ended = how === 'ended';
    const hadFocus = document.activeElement === $('stop') || document.activeElement === $('pause');
    $('play').disabled = !status.valid;
    $('pause').disabled = true;
    $('pause').textContent = 'Pause';
    $('stop').disabled = true;
    if (hadFocus) ($('play').disabled ? $('seed') : $('play')).focus();
    if ('mediaSession' in navigator) navigator.mediaSession.playbackState = 'none';
    // The meter falls silent with the sound, rather than stand where the last frame left it.
    $('level').value = -60;
    $('level-db').textContent = '-inf dB';
    showTime();
}

// Minutes, seconds and tenths, rounded as a whole: 599.998 s is 10:00.0, not 9:60.0.
const clock = (frames) => {
    const tenths = Math.round(frames / sampleRate * 10);
    return `${Math.floor(tenths / 600)}:${((tenths % 600) / 10).toFixed(1).padStart(4, '0')}`;
};

// The time within the variant playing, against its length (the piece's, before it plays).
function showTime() {
    const v = status.state === 'stopped' ? null : currentVariant();
    const start = v ? v.start : 0;
    const total = v ? v.total : totalFrames;
    const played = Math.max(0, Math.min(status.playedFrames, sentFrames || status.playedFrames) - start);
    $('time').textContent = `${clock(played)} / ${total ? clock(total) : 'until it ends'}`;
    $('progress').value = total ? Math.min(1, played / total) : 0;
}

// ---- the spectrogram and the level, while it plays ----

// The spectrogram scrolls by the time played, pxPerSecond to the second, so that its time axis
// can be labelled; frequencies are logarithmic from 20 Hz to 20 kHz, low at the bottom.
const pxPerSecond = 20;
const axisLeft = 44, axisBottom = 16;
let drawnFrames = 0;
const yOfHz = (hz, h) => (h - 1) - (h - 1) * Math.log(hz / 20) / Math.log(1000);

function drawAxes() {
    const canvas = $('axes'), g = canvas.getContext('2d');
    const w = canvas.width, h = canvas.height - axisBottom;
    g.clearRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = 'rgba(0, 0, 0, 0.55)';
    g.fillRect(0, 0, axisLeft, canvas.height);
    g.fillRect(axisLeft, h, w - axisLeft, axisBottom);
    g.font = '10px sans-serif';
    g.fillStyle = '#ddd';
    g.strokeStyle = 'rgba(255, 255, 255, 0.25)';
    g.textBaseline = 'middle';
    for (const [hz, label] of [[50, '50 Hz'], [100, '100'], [200, '200'], [500, '500'], [1000, '1 kHz'], [2000, '2k'], [5000, '5k'], [10000, '10k']]) {
        const y = yOfHz(hz, h);
        g.fillText(label, 3, y);
        g.beginPath(); g.moveTo(axisLeft - 4, y + 0.5); g.lineTo(axisLeft, y + 0.5); g.stroke();
    }
    // The right edge is the time played; a label every 5 s.
    const now = status.playedFrames / sampleRate;
    g.textBaseline = 'top';
    for (let t = Math.floor(now / 5) * 5; t >= 0; t -= 5) {
        const x = w - (now - t) * pxPerSecond;
        if (x < axisLeft + 14) break;
        if (x > w - 12) continue;
        const label = `${Math.floor(t / 60)}:${String(t % 60).padStart(2, '0')}`;
        g.beginPath(); g.moveTo(x + 0.5, h); g.lineTo(x + 0.5, h + 4); g.stroke();
        g.fillText(label, x - 11, h + 4);
    }
    status.axes = { now };
}

function draw() {
    requestAnimationFrame(draw);
    drawAxes();
    if (!analyser || status.state !== 'playing') return;
    const canvas = $('spectrogram'), g = canvas.getContext('2d');
    const w = canvas.width, h = canvas.height - axisBottom;
    const bins = new Uint8Array(analyser.frequencyBinCount);
    analyser.getByteFrequencyData(bins);
    if (status.playedFrames < drawnFrames) drawnFrames = 0;
    const step = Math.floor((status.playedFrames - drawnFrames) * pxPerSecond / sampleRate);
    if (step <= 0) return;
    drawnFrames += step * sampleRate / pxPerSecond;
    g.drawImage(canvas, -step, 0);
    const hzPerBin = sampleRate / analyser.fftSize;
    for (let y = 0; y < h; ++y) {
        const hz = 20 * Math.pow(1000, (h - 1 - y) / (h - 1));
        const v = bins[Math.min(bins.length - 1, Math.round(hz / hzPerBin))] / 255;
        g.fillStyle = `hsl(${220 - 180 * v}, 80%, ${6 + 60 * v}%)`;
        g.fillRect(w - step, y, step, 1);
    }
    const wave = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(wave);
    let sum = 0;
    for (const x of wave) sum += x * x;
    const db = 10 * Math.log10(sum / wave.length || 1e-12);
    $('level').value = Math.max(-60, db);
    $('level-db').textContent = db < -90 ? '-inf dB' : `${db.toFixed(1)} dB`;
}

// ---- downloads ----

function save(blob, name) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

// The WAV file as it renders. Where the page's service worker controls the page, the worker's
// parts are streamed through it into an ordinary download (service-worker.js); where it does not
// and the browser has a save dialog for files (the File System Access API), they are written into
// the file chosen there; either way the file never sits whole in the tab's memory, however long
// the piece. Elsewhere the worker collects the file and the page saves it from memory.
function downloadWav() {
    if (!check()) return;
    const job = renderWorker();
    const name = `velmor-${pieceName()}-seed${$('seed').value}.wav`;
    const via = navigator.serviceWorker && navigator.serviceWorker.controller;
    status.downloadVia = via ? 'stream' : typeof window.showSaveFilePicker === 'function' ? 'file' : 'memory';
    let ended = () => {};
    // For a chosen file: whether every part is written and the file closed.
    let written = Promise.resolve(true);
    $('download-wav').disabled = true;
    $('download-state').textContent = 'rendering…';
    const finished = (text) => {
        job.terminate();
        ended();
        $('download-wav').disabled = !status.valid;
        $('download-state').textContent = text;
    };
    job.onmessage = (e) => {
        const m = e.data;
        if (m.type === 'progress') {
            $('download-state').textContent = `rendering ${Math.floor(100 * m.fraction)} %`;
        } else if (m.type === 'wav') {
            finished(m.ok ? `${name} (${m.blob.size} bytes)` : 'the file could not be rendered');
            if (m.ok) save(m.blob, name);
        } else if (m.type === 'streamed') {
            written.then((ok) => finished(!ok ? 'the file could not be written' : m.ok ? `${name} (${m.bytes} bytes)`
                : m.cancelled ? 'the download was cancelled' : 'the file could not be rendered'));
        }
    };
    const piece = { text: paramText(), seed: seed(), piece: pieceName() };
    if (status.downloadVia === 'file') {
        written = writeChosenFile(name, (port) => job.postMessage({ type: 'stream', ...piece, port }, [port]));
        written.then((ok) => { if (ok === null) finished('the download was cancelled'); });
        return;
    }
    if (!via) {
        job.postMessage({ type: 'download', ...piece });
        return;
    }
    // The service worker hears of the download with the port the render worker sends on, then the
    // download is opened in a frame of its own; while it runs, a message every few seconds keeps
    // the service worker from being stopped as idle.
    const id = [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');
    const channel = new MessageChannel();
    const container = navigator.serviceWorker;
    const heard = (e) => {
        if (!e.data || e.data.type !== 'announced' || e.data.id !== id) return;
        container.removeEventListener('message', heard);
        const frame = document.createElement('iframe');
        frame.hidden = true;
        frame.src = `download/${id}/${encodeURIComponent(name)}`;
        document.body.appendChild(frame);
        const keepAlive = setInterval(() => via.postMessage({ type: 'keep-alive' }), 5000);
        ended = () => {
            clearInterval(keepAlive);
            setTimeout(() => frame.remove(), 60000);
        };
    };
    container.addEventListener('message', heard);
    container.startMessages();
    job.postMessage({ type: 'stream', ...piece, port: channel.port1 }, [channel.port1]);
    via.postMessage({ type: 'download', id, name }, [channel.port2]);
}

// The file chosen in the browser's save dialog, written a part at a time as the render worker
// sends them on the port given to `start`, the next part asked for as one is written (two ahead,
// so that the render goes on while the disk writes). Resolves true once the file is closed, false
// if it could not be written, null if the dialog was dismissed (nothing is rendered then).
async function writeChosenFile(name, start) {
    let file;
    try {
        const handle = await window.showSaveFilePicker({ suggestedName: name, types: [{ description: 'WAV file', accept: { 'audio/wav': ['.wav'] } }] });
        file = await handle.createWritable();
    } catch {
        return null;
    }
    const channel = new MessageChannel();
    const port = channel.port2;
    return new Promise((resolve) => {
        let chain = Promise.resolve(), broken = false;
        const failed = () => {
            if (broken) return;
            broken = true;
            port.postMessage({ type: 'cancel' });
            file.abort().catch(() => {});
            resolve(false);
        };
        port.onmessage = (e) => {
            const m = e.data;
            if (m.type === 'bytes') {
                chain = chain.then(() => file.write(new Uint8Array(m.bytes))).then(() => port.postMessage({ type: 'more' }));
                chain.catch(failed);
            } else if (m.type === 'end') {
                chain.then(() => file.close()).then(() => resolve(true), failed);
            } else if (m.type === 'failed') {
                chain.finally(() => file.abort().catch(() => {})).finally(() => resolve(true));
            }
        };
        start(channel.port1);
        port.postMessage({ type: 'more' });
        port.postMessage({ type: 'more' });
    });
}

// ---- start-up ----

// An example, or with no address the shipped file of the sine-cluster piece.
async function loadPreset(url) {
    const text = url ? await (await fetch(url)).text() : pieceList.find((p) => p.name === fieldsPiece).template;
    setValues(parseParamFile(text));
    changed();
}

// The piece chooser: the pieces of the list by their titles and files, the default first.
function buildChooser() {
    for (const p of pieceList) {
        const option = document.createElement('option');
        option.value = p.name;
        option.textContent = `${p.title} (${p.file})`;
        $('piece').appendChild(option);
    }
}

// The sine-cluster piece's values as controls, any other piece's file as text, each piece's text
// kept while another is shown; a piece starts from its shipped file.
function showPiece(name) {
    $('piece').value = name;
    const p = chosenPiece();
    const controls = hasFields();
    $('fields').hidden = !controls;
    $('preset-row').hidden = !controls;
    $('text-values').hidden = controls;
    $('piece-about').textContent = p.description;
    $('report-heading').textContent = `Report: ${p.title}`;
    $('param-name').textContent = p.file;
    $('command-file').textContent = p.file;
    if (!controls) {
        $('text-label').textContent = `${p.file} (${p.layout}), as the piece reads it`;
        $('piece-text').value = texts[name] ??= p.template;
    }
    buildKeyFields();
}

// ---- the render on every core ----

// The render workers share memory between threads only where the page is cross-origin isolated,
// which takes headers that a plain static server does not send: the page's service worker adds
// them (service-worker.js). The first visit registers it and loads the page again, once, through
// it. Where that gives no isolation (no service worker, a browser that refuses it) the render stays
// on one thread, and one line says so.
const reloadedKey = 'velmor-reloaded-for-isolation';
// A Play tap that waits when the page loads itself again, kept for the page that comes.
const tapKey = 'velmor-early-play';
// Whether isolate() may load the page again: not when it is isolated already, cannot be, or was
// loaded again once and still is not.
const mayLoadAgain = () => self.crossOriginIsolated !== true && Boolean(navigator.serviceWorker) && !sessionStorage.getItem(reloadedKey);
async function isolate() {
    const container = navigator.serviceWorker;
    status.isolated = self.crossOriginIsolated === true;
    if (status.isolated) {
        sessionStorage.removeItem(reloadedKey);
        if (container) container.register('service-worker.js').catch(() => {});
        return false;
    }
    const oneThread = () => {
        const line = document.createElement('p');
        line.id = 'threads-note';
        line.className = 'hint';
        line.textContent = 'This browser does not let the page share memory between threads: it renders on one thread.';
        document.querySelector('header').appendChild(line);
        status.threadsNote = line.textContent;
        return false;
    };
    if (!container || sessionStorage.getItem(reloadedKey)) return oneThread();
    // A service worker that never becomes active (one that fails to install) leaves the page as
    // it is, after a few seconds.
    try {
        await container.register('service-worker.js');
        const active = await Promise.race([container.ready.then(() => true), new Promise((resolve) => setTimeout(resolve, 8000, false))]);
        if (!active) return oneThread();
    } catch {
        return oneThread();
    }
    sessionStorage.setItem(reloadedKey, '1');
    // A tap up to the moment this page goes (index.html keeps every one) plays on the next.
    addEventListener('pagehide', () => { if (window.velmorEarlyPlay) sessionStorage.setItem(tapKey, '1'); });
    location.reload();
    return true;
}

async function main() {
    // Opened as a file, the browser lets the page fetch nothing and start no worker: say how to serve it.
    if (location.protocol === 'file:') {
        $('served').hidden = false;
        status.fileMessage = $('served').textContent;
        return;
    }
    // The module is asked for first: it is the largest file, and the values do not wait for it.
    // Not on a first visit, which loads the page again (isolate()) and would leave it half come.
    const startModule = () => VelmorModule({ print: (line) => printSink(line), printErr: () => {} });
    let loading = mayLoadAgain() ? null : startModule();
    // The values are shown at once, on a first visit too: they are there while the service worker
    // installs and the page loads itself again, rather than only after.
    buildFields();
    const shownEarly = showValuesEarly();
    if (await isolate()) return;
    loading ??= startModule();
    const keptTap = sessionStorage.getItem(tapKey) !== null;
    sessionStorage.removeItem(tapKey);
    $('seed').addEventListener('input', changed);
    $('variant').addEventListener('click', () => {
        $('seed').value = String(crypto.getRandomValues(new Uint32Array(1))[0]);
        changed();
    });
    $('play').addEventListener('click', play);
    $('pause').addEventListener('click', pauseOrResume);
    mediaControls();
    $('stop').addEventListener('click', () => stop());
    $('download-wav').addEventListener('click', downloadWav);
    $('copy-link').addEventListener('click', copyLink);
    $('download-param').addEventListener('click', () => save(new Blob([paramText()], { type: 'text/plain' }), paramFileName()));
    $('piece').addEventListener('change', () => {
        if (status.state !== 'stopped') stop();
        // The last download was of the other piece.
        $('download-state').textContent = '';
        showPiece($('piece').value);
        changed();
    });
    $('piece-text').addEventListener('input', () => {
        texts[pieceName()] = $('piece-text').value;
        showKeyFields();
        changed();
    });
    $('preset').addEventListener('change', () => loadPreset($('preset').value));
    window.addEventListener('hashchange', () => { if (module && readAddress()) changed(); });
    // A tap on Play before this script ran (index.html keeps it), or before the page loaded
    // itself again.
    if (window.velmorEarlyPlay || keptTap) waitToPlay();
    requestAnimationFrame(draw);
    const early = await shownEarly;
    module = await loading;
    pieceList = readPieces(module);
    $('piece').replaceChildren();
    buildChooser();
    const shipped = pieceList.find((p) => p.name === fieldsPiece);
    // The controls hold the shipped values until the address or a preset gives others.
    if (shipped) {
        shippedValues = parseParamFile(shipped.template);
        if (!early) setValues(shippedValues);
        $('preset').options[0].textContent = `the shipped piece (${shipped.file})`;
    }
    $('preset').disabled = false;
    if (early && shipped) {
        // The fields keep what they hold: the early values, or what was typed into them since.
        showPiece(fieldsPiece);
        changed();
    } else {
        showPiece(pieceList[0].name);
        if (readAddress()) changed();
        else if (hasFields()) await loadPreset('');
        else changed();
    }
    status.ready = true;
    if (playWaiting) play();
}

main();
