// The host's pointer drawn by the page over the video: the host sends its
// image ("cursor-shape", kept by id) and its place ("cursor-pos"), and the
// pictures leave it out, so it moves at once and costs no encoding
// (docs/cursor.md). The page asks for this with "cursor-mode".
(function (root) {
  'use strict';

  const MAX_SIDE = 256;
  const MAX_PNG_CHARS = 512 * 1024;  // base64 of a PNG of at most 256 x 256
  const KEPT = 32;                   // the host remembers as many
  const MAX_COORD = 65535;

  const isInt = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;

  class HostCursor {
    // el: the element drawn (an <img>, or anything with style and src);
    // viewport: the picture's mapping (frameToView, zoom, frameW, frameH).
    constructor(el, viewport) {
      this.el = el;
      this.vp = viewport;
      this.shapes = new Map();  // id -> {src, w, h, hx, hy}, oldest first
      this.shape = null;
      this.visible = false;
      this.x = 0;
      this.y = 0;
      this.counts = { shapes: 0, images: 0, positions: 0 };
      this.render();
    }

    // "cursor-shape": {id, w, h, hx, hy, png?}; without png the page kept it.
    // False when the message does not fit (it is then ignored).
    takeShape(msg) {
      if (!msg || !isInt(msg.id, 1, Number.MAX_SAFE_INTEGER) || !isInt(msg.w, 1, MAX_SIDE) ||
          !isInt(msg.h, 1, MAX_SIDE) || !isInt(msg.hx, 0, msg.w - 1) || !isInt(msg.hy, 0, msg.h - 1)) return false;
      this.counts.shapes++;
      if (typeof msg.png === 'string') {
        if (msg.png.length > MAX_PNG_CHARS || !/^[A-Za-z0-9+/=]*$/.test(msg.png)) return false;
        this.counts.images++;
        this.shapes.delete(msg.id);
        this.shapes.set(msg.id, { src: 'data:image/png;base64,' + msg.png, w: msg.w, h: msg.h, hx: msg.hx, hy: msg.hy });
        while (this.shapes.size > KEPT) this.shapes.delete(this.shapes.keys().next().value);
      }
      const s = this.shapes.get(msg.id) || null;
      if (s && this.shape !== s) this.el.src = s.src;
      this.shape = s;
      this.render();
      return s !== null;
    }

    // "cursor-pos": {visible, x, y}; not visible: hidden, outside what is
    // shown, or drawn into the picture.
    takePosition(msg) {
      if (!msg) return;
      this.counts.positions++;
      if (msg.visible === true && isInt(msg.x, -MAX_COORD, MAX_COORD) && isInt(msg.y, -MAX_COORD, MAX_COORD)) {
        this.visible = true;
        this.x = msg.x;
        this.y = msg.y;
      } else {
        this.visible = false;
      }
      this.render();
    }

    // A new capture (or connection): nothing is drawn until the host says
    // where the pointer is.
    reset() {
      this.visible = false;
      this.render();
    }

    // Where the image's top-left corner is in the view, and its scale; null
    // while nothing is drawn.
    placement() {
      const s = this.shape;
      const vp = this.vp;
      if (!this.visible || !s || !vp.frameW || !vp.frameH) return null;
      // The hotspot outside the shown picture: the pointer is elsewhere.
      if (this.x < 0 || this.y < 0 || this.x >= vp.frameW || this.y >= vp.frameH) return null;
      const p = vp.frameToView(this.x - s.hx, this.y - s.hy);
      return { x: p.x, y: p.y, scale: vp.zoom };
    }

    render() {
      const st = this.el.style;
      const p = this.placement();
      if (!p) {
        st.display = 'none';
        return;
      }
      st.width = this.shape.w + 'px';
      st.height = this.shape.h + 'px';
      st.transformOrigin = '0 0';
      st.transform = `translate(${p.x}px, ${p.y}px) scale(${p.scale})`;
      st.display = 'block';
    }
  }

  root.HostCursor = HostCursor;
  if (typeof module !== 'undefined' && module.exports) module.exports = { HostCursor };
})(typeof window !== 'undefined' ? window : globalThis);
