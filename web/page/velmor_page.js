// The page's engine, loaded by the page and by its render workers. The module is built twice:
// with WebAssembly SIMD (velmor_page_simd.js) and plain (velmor_page_plain.js), for a browser
// without SIMD; both render the same bytes. The SIMD build is loaded where a module with a SIMD
// instruction validates, unless the address asks for the plain one (`?wasm=plain`; the page
// passes its choice on to its workers the same way). Each has a threads build beside it
// (velmor_page_simd_threads.js, velmor_page_plain_threads.js), which a render worker loads where
// it may share memory, that is where the page is cross-origin isolated (see service-worker.js),
// unless the address says `threads=1`; the page itself, which only checks files, never loads it,
// since a thread may not wait on the page's own thread. `VelmorModule(options)` loads the chosen
// build and starts it, as the module's own factory does; `VelmorModule.build` names it and
// `VelmorModule.threads` says whether it renders on threads.
(() => {
    const simdProbe = new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 1, 5, 1, 0x60, 0, 1, 0x7b, 3, 2, 1, 0,
        10, 8, 1, 6, 0, 0x41, 0, 0xfd, 0x11, 0x0b]);  // a function returning i32x4.splat(0)
    const asked = new URLSearchParams(self.location.search);
    const build = asked.get('wasm') !== 'plain' && WebAssembly.validate(simdProbe) ? 'simd' : 'plain';
    const inWorker = typeof importScripts === 'function';
    const threads = inWorker && self.crossOriginIsolated === true && typeof SharedArrayBuffer === 'function' &&
        asked.get('threads') !== '1';
    const name = threads ? `${build}_threads` : build;
    const file = `velmor_page_${name}.js`;

    let loaded = null;
    function load() {
        if (!loaded) {
            loaded = inWorker
                ? Promise.resolve(importScripts(file))
                : new Promise((resolve, reject) => {
                    const script = document.createElement('script');
                    script.src = file;
                    script.onload = resolve;
                    script.onerror = () => reject(new Error(`${file} could not be loaded`));
                    document.head.appendChild(script);
                });
        }
        return loaded;
    }
    // A worker loads it at once, as its importScripts of this file would have.
    if (inWorker) load();

    self.VelmorModule = async (options) => {
        await load();
        // The threads load the module's script themselves: by its own address, not the worker's.
        const where = threads ? { mainScriptUrlOrBlob: new URL(file, self.location.href).href } : {};
        return self[`VelmorModule_${name}`]({ ...where, ...options });
    };
    self.VelmorModule.build = build;
    self.VelmorModule.threads = threads;
})();
