// Zoom, pan and coordinate mapping of the video canvas inside its container.
// The canvas holds the frame at its own pixel size; the viewport shows it
// scaled by `zoom` and shifted by (panX, panY) container pixels.
(function (root) {
  'use strict';

  const MAX_ZOOM = 5;
  const SLIDER_TOP_ZOOM = 1.5;
  const FOLLOW_MARGIN = 60;
  const FOLLOW_FACTOR = 0.6;
  // A mouse pointer this close to an edge of the view pans it, by up to
  // EDGE_STEP container pixels a step, more the nearer the edge.
  const EDGE_ZONE = 32;
  const EDGE_STEP = 24;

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
      // 'fit' (the whole frame), 'width' (the frame's width; kept on
      // resize) or 'free' (a zoom of the user's).
      this.mode = 'fit';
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
      const midRow = (this.viewH / 2 - this.panY) / this.zoom;
      this.viewW = viewW;
      this.viewH = viewH;
      this.fitZoom = this.computeFit();
      if (this.mode === 'width') this.fitWidth(midRow);
      else if (wasFit || this.zoom < this.fitZoom) this.fitView();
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
      this.fitView();
    }

    // Fit to the view size already known.
    fitView() {
      this.fitZoom = this.computeFit();
      this.zoom = this.fitZoom;
      this.mode = 'fit';
      this.panX = snap((this.viewW - this.frameW * this.zoom) / 2);
      this.panY = snap((this.viewH - this.frameH * this.zoom) / 2);
      this.apply();
    }

    // The frame's width fills the view; the frame row midRow (by default
    // the one at the view's middle) is put at the middle, and the view pans
    // up and down.
    fitWidth(midRow = (this.viewH / 2 - this.panY) / this.zoom) {
      this.fitZoom = this.computeFit();
      const z = this.frameW && this.viewW ? Math.min(MAX_ZOOM, this.viewW / this.frameW) : 0;
      if (z <= this.fitZoom * 1.0001) {
        this.fitView();
      } else {
        this.zoom = z;
        this.panX = 0;
        this.panY = this.viewH / 2 - midRow * z;
        this.clampPan();
      }
      this.mode = 'width';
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
      this.mode = 'free';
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
      this.mode = 'free';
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

    // Whether part of the frame lies outside the view.
    canPan() {
      return this.frameW * this.zoom > this.viewW + 0.5 || this.frameH * this.zoom > this.viewH + 0.5;
    }

    // The pan step for a mouse pointer at container point (vx, vy): towards
    // the edges it is near, where more of the frame lies beyond them;
    // {dx: 0, dy: 0} elsewhere.
    edgePan(vx, vy) {
      const step = (d) => Math.max(1, EDGE_STEP * Math.min(1, (EDGE_ZONE - Math.max(0, d)) / EDGE_ZONE));
      let dx = 0;
      let dy = 0;
      // The last step may overshoot: the pan is clamped to the edge.
      if (vx < EDGE_ZONE && this.panX < -1e-6) dx = step(vx);
      else if (vx >= this.viewW - EDGE_ZONE && this.panX > this.viewW - this.frameW * this.zoom + 1e-6) dx = -step(this.viewW - 1 - vx);
      if (vy < EDGE_ZONE && this.panY < -1e-6) dy = step(vy);
      else if (vy >= this.viewH - EDGE_ZONE && this.panY > this.viewH - this.frameH * this.zoom + 1e-6) dy = -step(this.viewH - 1 - vy);
      return { dx, dy };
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
