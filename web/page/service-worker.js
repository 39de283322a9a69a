// The page's service worker, for two things a plain static server (python3 -m http.server, make
// serve) cannot do:
// - The page and its workers are served with the headers that make it cross-origin isolated, so
//   that its render workers may share memory and render on threads. The page registers this worker
//   and loads itself once more, through it (app.js).
// - A download is streamed to the browser as it renders: the page announces it with a port on
//   which its render worker sends the file's bytes, then opens download/ID/NAME, which is answered
//   here with a stream fed from that port, a part at a time as the browser takes them. The file
//   never sits whole in the tab's memory, however long the piece.
'use strict';

const isolation = { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' };

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));

// The downloads announced and not yet opened, by id: the port their bytes come on and their name.
const announced = new Map();

self.addEventListener('message', (e) => {
    const m = e.data;
    if (m && m.type === 'download' && e.ports[0]) {
        announced.set(m.id, { port: e.ports[0], name: m.name });
        if (e.source) e.source.postMessage({ type: 'announced', id: m.id });
    }
    // Anything else is the page's keep-alive while a download runs: an event keeps this worker
    // from being stopped as idle, which would end the stream.
});

// The stream of one download: each pull asks the render worker for a part, and waits for it.
function streamed(download) {
    const { port, name } = download;
    let arrived = null;
    const body = new ReadableStream({
        start(controller) {
            port.onmessage = (e) => {
                const m = e.data;
                if (m.type === 'bytes') controller.enqueue(new Uint8Array(m.bytes));
                else if (m.type === 'end') controller.close();
                else if (m.type === 'failed') controller.error(new Error(m.message));
                if (arrived) arrived();
                arrived = null;
            };
        },
        pull() {
            return new Promise((resolve) => {
                arrived = resolve;
                port.postMessage({ type: 'more' });
            });
        },
        cancel() {
            port.postMessage({ type: 'cancel' });
            port.close();
        },
    }, { highWaterMark: 4 });
    return new Response(body, { headers: {
        'Content-Type': 'audio/wav',
        'Content-Disposition': `attachment; filename="${name.replace(/[^A-Za-z0-9._-]/g, '_')}"; filename*=UTF-8''${encodeURIComponent(name)}`,
        ...isolation,
    } });
}

function withIsolation(response) {
    // An opaque response (another origin's, without CORS) cannot be rebuilt, nor does it need to be.
    if (response.type === 'opaque' || response.type === 'opaqueredirect') return response;
    const headers = new Headers(response.headers);
    for (const [key, value] of Object.entries(isolation)) headers.set(key, value);
    return new Response(response.body, { status: response.status, statusText: response.statusText, headers });
}

self.addEventListener('fetch', (e) => {
    const request = e.request;
    const url = new URL(request.url);
    const download = url.origin === self.location.origin && /\/download\/([0-9a-f]+)\/[^/]*$/.exec(url.pathname);
    if (download && announced.has(download[1])) {
        const d = announced.get(download[1]);
        announced.delete(download[1]);
        e.respondWith(streamed(d));
        return;
    }
    // Only a document and a worker need the headers: a page's own scripts, styles and files come
    // from its origin, which isolation lets through as they are, so they go on as without this
    // worker. A request of this kind cannot be made again from here (the browser refuses it).
    if (request.mode !== 'navigate' && request.destination !== 'worker' && request.destination !== 'sharedworker') return;
    if (request.cache === 'only-if-cached' && request.mode !== 'same-origin') return;
    e.respondWith(fetch(request).then(withIsolation));
});
