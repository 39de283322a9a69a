// Headless Chromium (the distribution's package) driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: messages as JSON, each ended by a NUL byte), with a fresh profile that
// is removed afterwards. No browser is downloaded and no port is opened.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export async function launchChromium({ executable = 'chromium', extraArgs = [], autoplay = true } = {}) {
    const profile = mkdtempSync(path.join(tmpdir(), 'velmor-chromium-'));
    const args = ['--headless', '--remote-debugging-pipe', `--user-data-dir=${profile}`,
        // Nothing reaches out: no updates, sync, first-run pages or QUIC probes.
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--no-first-run', '--disable-quic', '--no-default-browser-check',
        // Audio may start without a click on the page, unless a test asks for the browser's own rule.
        ...(autoplay ? ['--autoplay-policy=no-user-gesture-required'] : []), ...extraArgs, 'about:blank'];
    // Chromium's sandbox refuses to run as root; a normal user keeps it.
    if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
    // A process group of its own, so that its helper processes can be ended with it.
    const child = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
    const pending = new Map();
    const listeners = new Set();
    let nextId = 0;
    let buffer = '';
    const exited = new Promise((resolve) => child.on('exit', resolve));
    exited.then(() => {
        for (const { reject } of pending.values()) reject(new Error(`chromium ended: ${stderr}`));
        pending.clear();
    });
    child.stdio[4].on('data', (data) => {
        buffer += data;
        for (let end; (end = buffer.indexOf('\0')) >= 0;) {
            const message = JSON.parse(buffer.slice(0, end));
            buffer = buffer.slice(end + 1);
            const waiting = message.id !== undefined && pending.get(message.id);
            if (waiting) {
                pending.delete(message.id);
                if (message.error) waiting.reject(new Error(`${waiting.method}: ${JSON.stringify(message.error)}`));
                else waiting.resolve(message.result);
            } else {
                for (const l of listeners) l(message);
            }
        }
    });
    const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
        const id = ++nextId;
        pending.set(id, { resolve, reject, method });
        child.stdio[3].write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
    });
    // The next event of this name (and session) that `test` accepts, or a failure after `ms`.
    const waitFor = (method, { sessionId, test = () => true, ms = 60000 } = {}) => new Promise((resolve, reject) => {
        const timer = setTimeout(() => { listeners.delete(l); reject(new Error(`no ${method} within ${ms} ms`)); }, ms);
        const l = (m) => {
            if (m.method === method && (!sessionId || m.sessionId === sessionId) && test(m.params)) {
                clearTimeout(timer);
                listeners.delete(l);
                resolve(m.params);
            }
        };
        listeners.add(l);
    });

    await send('Browser.getVersion');

    // A new tab attached in flat mode; `evaluate` runs an expression in it and returns its value.
    async function newPage() {
        const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
        const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
        const call = (method, params) => send(method, params, sessionId);
        await call('Page.enable');
        await call('Runtime.enable');
        const errors = [];
        listeners.add((m) => {
            if (m.sessionId !== sessionId) return;
            if (m.method === 'Runtime.exceptionThrown') errors.push(m.params.exceptionDetails.exception?.description ?? m.params.exceptionDetails.text);
        });
        return {
            call,
            errors,
            async goto(url) {
                const loaded = waitFor('Page.loadEventFired', { sessionId });
                await call('Page.navigate', { url });
                await loaded;
            },
            async evaluate(expression) {
                const r = await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
                if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
                return r.result.value;
            },
            // Polls until the expression is true. A page that loads itself again (as the page
            // does once to become cross-origin isolated) can take the poll's context away.
            async until(expression, ms = 60000) {
                const end = Date.now() + ms;
                for (;;) {
                    let value = false;
                    try {
                        value = await this.evaluate(`Boolean(${expression})`);
                    } catch (e) {
                        if (!/^Runtime\.evaluate: .*(Execution context was destroyed|Cannot find default execution context|Inspected target navigated)/.test(e.message)) throw e;
                    }
                    if (value) return;
                    if (Date.now() > end) throw new Error(`not true within ${ms} ms: ${expression}`);
                    await new Promise((r) => setTimeout(r, 100));
                }
            },
        };
    }

    async function close() {
        try { await Promise.race([send('Browser.close'), new Promise((r) => setTimeout(r, 5000))]); } catch { /* already gone */ }
        if (child.exitCode === null) child.kill('SIGKILL');
        await exited;
        // Helper processes (crash handler, utilities) can outlive the browser for a moment and
        // write into the profile: the group ends with it before the profile is removed.
        try { process.kill(-child.pid, 'SIGKILL'); } catch { /* the group has ended already */ }
        rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }

    // Every event from now on, until the returned function is called.
    const onEvent = (l) => { listeners.add(l); return () => listeners.delete(l); };

    // The browser's process id, whose descendants are its renderers, for a test that measures them.
    return { send, waitFor, onEvent, newPage, close, pid: child.pid };
}
