// The page's engine, loaded by the page and by its render workers. The module is built twice:
// with WebAssembly SIMD (velmor_page_simd.js) and plain (velmor_page_plain.js), for a browser
// without SIMD; both render the same bytes. The SIMD build is loaded where a module with a SIMD
// instruction validates, unless the address asks for the plain one (`?wasm=plain`; the page
// passes its choice on to its workers the same way). `VelmorModule(options)` loads the chosen
// build and starts it, as the module's own factory does; `VelmorModule.build` names it.
(() => {
    const simdProbe = new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 1, 5, 1, 0x60, 0, 1, 0x7b, 3, 2, 1, 0,
        10, 8, 1, 6, 0, 0x41, 0, 0xfd, 0x11, 0x0b]);  // a function returning i32x4.splat(0)
    const forcedPlain = new URLSearchParams(self.location.search).get('wasm') === 'plain';
    const build = !forcedPlain && WebAssembly.validate(simdProbe) ? 'simd' : 'plain';
    const file = `velmor_page_${build}.js`;

    let loaded = null;
    function load() {
        if (!loaded) {
            loaded = typeof importScripts === 'function'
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
    if (typeof importScripts === 'function') load();

    self.VelmorModule = async (options) => {
        await load();
        return self[`VelmorModule_${build}`](options);
    };
    self.VelmorModule.build = build;
})();
