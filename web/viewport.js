// Zoom, pan and coordinate mapping of the video canvas inside its container.
// The canvas holds the frame at its own pixel size; the viewport shows it
// scaled by `zoom` and shifted by (panX, panY) container pixels.
(function (root) {
  'use strict';

  const MAX_ZOOM = 5;
  const SLIDER_TOP_ZOOM = 1.5;
  const FOLLOW_MARGIN = 60;
  const FOLLOW_FACTOR = 0.6;

  // Rounding noise of the fit arithmetic must not read as a pan.
  const snap = (v) => (Math.abs(v) < 1e-6 ? 0 : v);

  class Viewport {
    // container: element with clientWidth/clientHeight and
    // getBoundingClientRect(); canvas: element whose style gets the transform.
    constructor(container, canvas) {
      this.container = container;
      this.canvas = canvas;
      this.frameW = 0;
      this.frameH = 0;
      this.viewW = 0;
      this.viewH = 0;
      this.zoom = 1;
      this.fitZoom = 1;
      this.panX = 0;
      this.panY = 0;
      this.onChange = null;  // called after every change (e.g. slider update)
    }

    setFrameSize(w, h) {
      this.frameW = w;
      this.frameH = h;
      this.fit();
    }

    // New container size (after a layout change); keeps a fitted view fitted.
    resize(viewW, viewH) {
      const wasFit = this.zoom <= this.fitZoom * 1.0001;
      this.viewW = viewW;
      this.viewH = viewH;
      this.fitZoom = this.computeFit();
      if (wasFit || this.zoom < this.fitZoom) this.fit();
      else this.clampPan(), this.apply();
    }

    computeFit() {
      if (!this.frameW || !this.frameH || !this.viewW || !this.viewH) return 1;
      return Math.min(this.viewW / this.frameW, this.viewH / this.frameH);
    }

    fit() {
      if (this.container && this.container.clientWidth !== undefined) {
        this.viewW = this.container.clientWidth || this.viewW;
        this.viewH = this.container.clientHeight || this.viewH;
      }
      this.fitZoom = this.computeFit();
      this.zoom = this.fitZoom;
      this.panX = snap((this.viewW - this.frameW * this.zoom) / 2);
      this.panY = snap((this.viewH - this.frameH * this.zoom) / 2);
      this.apply();
    }

    // Zoom z (at least the fit) with frame point (fx, fy) at the centre of
    // the view, as far as the edges allow.
    centreOn(fx, fy, z) {
      if (z <= this.fitZoom) {
        this.fit();
        return;
      }
      this.zoom = Math.min(z, MAX_ZOOM);
      this.panX = this.viewW / 2 - fx * this.zoom;
      this.panY = this.viewH / 2 - fy * this.zoom;
      this.clampPan();
      this.apply();
    }

    isZoomed() {
      return this.zoom > this.fitZoom * 1.01;
    }

    // Zoom to z keeping the frame point under container point (cx, cy) in place.
    zoomAt(z, cx, cy) {
      if (z <= this.fitZoom) {
        this.fit();
        return;
      }
      z = Math.min(z, MAX_ZOOM);
      const fx = (cx - this.panX) / this.zoom;
      const fy = (cy - this.panY) / this.zoom;
      this.zoom = z;
      this.panX = cx - fx * z;
      this.panY = cy - fy * z;
      this.clampPan();
      this.apply();
    }

    // Ctrl+wheel: deltaY < 0 (wheel up) zooms in.
    wheelZoom(deltaY, cx, cy) {
      this.zoomAt(this.zoom * (deltaY < 0 ? 1.1 : 0.9), cx, cy);
    }

    sliderToZoom(v) {
      const top = Math.max(SLIDER_TOP_ZOOM, this.fitZoom);
      return this.fitZoom + (top - this.fitZoom) * (Math.max(0, Math.min(100, v)) / 100);
    }

    zoomToSlider() {
      const top = Math.max(SLIDER_TOP_ZOOM, this.fitZoom);
      if (top <= this.fitZoom) return 0;
      return Math.max(0, Math.min(100, ((this.zoom - this.fitZoom) / (top - this.fitZoom)) * 100));
    }

    setSlider(v) {
      this.zoomAt(this.sliderToZoom(v), this.viewW / 2, this.viewH / 2);
    }

    panBy(dx, dy) {
      this.panX += dx;
      this.panY += dy;
      this.clampPan();
      this.apply();
    }

    // A frame smaller than the view is centred on that axis; a larger one may
    // not leave a gap at either edge.
    clampPan() {
      const w = this.frameW * this.zoom;
      const h = this.frameH * this.zoom;
      if (w <= this.viewW + 1e-6) this.panX = snap((this.viewW - w) / 2);
      else this.panX = Math.min(0, Math.max(this.viewW - w, this.panX));
      if (h <= this.viewH + 1e-6) this.panY = snap((this.viewH - h) / 2);
      else this.panY = Math.min(0, Math.max(this.viewH - h, this.panY));
    }

    // Container-relative point to frame pixel, clamped to the frame.
    viewToFrame(vx, vy) {
      const x = (vx - this.panX) / this.zoom;
      const y = (vy - this.panY) / this.zoom;
      return {
        x: Math.max(0, Math.min(this.frameW - 1, Math.floor(x + 1e-9))),
        y: Math.max(0, Math.min(this.frameH - 1, Math.floor(y + 1e-9))),
      };
    }

    clientToFrame(clientX, clientY) {
      const r = this.container.getBoundingClientRect();
      return this.viewToFrame(clientX - r.left, clientY - r.top);
    }

    frameToView(fx, fy) {
      return { x: this.panX + fx * this.zoom, y: this.panY + fy * this.zoom };
    }

    // Keeps the cursor at frame pixel (x, y) in sight when zoomed in.
    follow(x, y) {
      if (!this.isZoomed()) return;
      if (x < 0 || y < 0 || x >= this.frameW || y >= this.frameH) return;
      const p = this.frameToView(x, y);
      let dx = 0;
      let dy = 0;
      if (p.x < FOLLOW_MARGIN) dx = (FOLLOW_MARGIN - p.x) * FOLLOW_FACTOR;
      else if (p.x > this.viewW - FOLLOW_MARGIN) dx = -(p.x - (this.viewW - FOLLOW_MARGIN)) * FOLLOW_FACTOR;
      if (p.y < FOLLOW_MARGIN) dy = (FOLLOW_MARGIN - p.y) * FOLLOW_FACTOR;
      else if (p.y > this.viewH - FOLLOW_MARGIN) dy = -(p.y - (this.viewH - FOLLOW_MARGIN)) * FOLLOW_FACTOR;
      if (Math.abs(dx) < 1 && Math.abs(dy) < 1) return;
      this.panBy(dx, dy);
    }

    apply() {
      if (this.canvas && this.canvas.style) {
        this.canvas.style.transformOrigin = '0 0';
        this.canvas.style.transform = `translate(${this.panX}px, ${this.panY}px) scale(${this.zoom})`;
      }
      if (this.onChange) this.onChange(this);
    }
  }

  root.Viewport = Viewport;
  if (typeof module !== 'undefined' && module.exports) module.exports = { Viewport };
})(typeof window !== 'undefined' ? window : globalThis);
