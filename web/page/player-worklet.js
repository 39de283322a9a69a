// The page's player, on the audio thread: plays the frames the render worker made, in order, at
// the context's rate (44100 Hz), and reports how many it played and the loudest sample so far.
class VelmorPlayer extends AudioWorkletProcessor {
    constructor() {
        super();
        this.queue = [];          // Float32Array chunks, stereo interleaved, -1 .. 1
        this.offset = 0;          // frames of queue[0] already played
        this.played = 0;
        this.peak = 0;
        this.sinceReport = 0;
        this.port.onmessage = (e) => {
            if (e.data === 'clear') {
                this.queue = [];
                this.offset = 0;
                this.played = 0;
                this.peak = 0;
            } else {
                this.queue.push(e.data);
            }
        };
    }

    process(inputs, outputs) {
        const [left, right] = outputs[0];
        let k = 0;
        while (k < left.length && this.queue.length > 0) {
            const chunk = this.queue[0];
            const frames = chunk.length / 2;
            for (; k < left.length && this.offset < frames; ++k, ++this.offset) {
                const l = chunk[2 * this.offset], r = chunk[2 * this.offset + 1];
                left[k] = l;
                right[k] = r;
                const a = Math.max(Math.abs(l), Math.abs(r));
                if (a > this.peak) this.peak = a;
                ++this.played;
            }
            if (this.offset >= frames) {
                this.queue.shift();
                this.offset = 0;
            }
        }
        for (; k < left.length; ++k) left[k] = right[k] = 0;
        // About twenty reports a second: enough for the progress bar and for asking for more.
        if ((this.sinceReport += left.length) >= 2048) {
            this.sinceReport = 0;
            this.port.postMessage({ played: this.played, peak: this.peak });
        }
        return true;
    }
}

registerProcessor('velmor-player', VelmorPlayer);
