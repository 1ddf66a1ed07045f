// A small map drawn in SVG: a longitude/latitude grid, the chosen point with
// its search radius and the requests found. It needs no tiles and no
// network, so the page works offline against a local API.
"use strict";

class KestrovaMap {
  static WIDTH = 640;
  static HEIGHT = 420;
  static NS = "http://www.w3.org/2000/svg";

  constructor(svg, { lat, lon, lonSpan, onPick, onMove }) {
    this.svg = svg;
    this.centre = { lat, lon };
    this.lonSpan = lonSpan;
    this.point = null;
    this.radius = 0;
    this.markers = [];
    this.onMove = onMove;
    svg.addEventListener("click", (event) => {
      const box = svg.getBoundingClientRect();
      const x = ((event.clientX - box.left) / box.width) * KestrovaMap.WIDTH;
      const y = ((event.clientY - box.top) / box.height) * KestrovaMap.HEIGHT;
      onPick(this.toLatLon(x, y));
    });
    this.draw();
  }

  // The visible rectangle; the latitude span keeps the map's proportions at
  // the centre's latitude.
  bounds() {
    const latSpan =
      this.lonSpan * (KestrovaMap.HEIGHT / KestrovaMap.WIDTH) *
      Math.cos((this.centre.lat * Math.PI) / 180);
    return {
      minLon: this.centre.lon - this.lonSpan / 2,
      maxLon: this.centre.lon + this.lonSpan / 2,
      minLat: this.centre.lat - latSpan / 2,
      maxLat: this.centre.lat + latSpan / 2,
    };
  }

  toXY(lat, lon) {
    const b = this.bounds();
    return {
      x: ((lon - b.minLon) / (b.maxLon - b.minLon)) * KestrovaMap.WIDTH,
      y: ((b.maxLat - lat) / (b.maxLat - b.minLat)) * KestrovaMap.HEIGHT,
    };
  }

  toLatLon(x, y) {
    const b = this.bounds();
    return {
      lat: b.maxLat - (y / KestrovaMap.HEIGHT) * (b.maxLat - b.minLat),
      lon: b.minLon + (x / KestrovaMap.WIDTH) * (b.maxLon - b.minLon),
    };
  }

  setPoint(lat, lon, radiusMeters) {
    this.point = Number.isFinite(lat) && Number.isFinite(lon) ? { lat, lon } : null;
    this.radius = radiusMeters;
    this.draw();
  }

  // markers: [{lat, lon, title, found}]
  setMarkers(markers) {
    this.markers = markers;
    this.draw();
  }

  pan(dx, dy) {
    const b = this.bounds();
    this.centre.lon += (dx * (b.maxLon - b.minLon)) / 4;
    this.centre.lat = Math.max(-85, Math.min(85, this.centre.lat + (dy * (b.maxLat - b.minLat)) / 4));
    this.draw();
  }

  zoom(factor) {
    this.lonSpan = Math.max(0.001, Math.min(360, this.lonSpan * factor));
    this.draw();
  }

  element(name, attributes, text) {
    const node = document.createElementNS(KestrovaMap.NS, name);
    for (const [key, value] of Object.entries(attributes)) {
      node.setAttribute(key, value);
    }
    if (text !== undefined) {
      node.textContent = text;
    }
    this.svg.appendChild(node);
    return node;
  }

  draw() {
    this.svg.replaceChildren();
    const b = this.bounds();
    const step = gridStep(b.maxLon - b.minLon);
    const digits = Math.max(0, -Math.floor(Math.log10(step)));
    const labels = new LabelPlaces(KestrovaMap.WIDTH, KestrovaMap.HEIGHT);
    // Longitude labels along the bottom, latitude labels along the left
    // edge: each beside its line, on the other side when it would run off
    // the map, and left out where it would cover another.
    for (let lon = Math.ceil(b.minLon / step) * step; lon <= b.maxLon; lon += step) {
      const { x } = this.toXY(b.minLat, lon);
      this.element("line", { class: "grid", x1: x, x2: x, y1: 0, y2: KestrovaMap.HEIGHT });
      this.label(labels, "label", lon.toFixed(digits), 10, [
        { x: x + 2, y: KestrovaMap.HEIGHT - 4, anchor: "start" },
        { x: x - 2, y: KestrovaMap.HEIGHT - 4, anchor: "end" },
      ]);
    }
    for (let lat = Math.ceil(b.minLat / step) * step; lat <= b.maxLat; lat += step) {
      const { y } = this.toXY(lat, b.minLon);
      this.element("line", { class: "grid", x1: 0, x2: KestrovaMap.WIDTH, y1: y, y2: y });
      this.label(labels, "label", lat.toFixed(digits), 10, [
        { x: 2, y: y - 2, anchor: "start" },
        { x: 2, y: y + 11, anchor: "start" },
      ]);
    }
    if (this.point) {
      const { x, y } = this.toXY(this.point.lat, this.point.lon);
      if (this.radius > 0) {
        const metresPerDegree = 111320 * Math.cos((this.point.lat * Math.PI) / 180);
        const rx = (this.radius / metresPerDegree / (b.maxLon - b.minLon)) * KestrovaMap.WIDTH;
        const ry = (this.radius / 110574 / (b.maxLat - b.minLat)) * KestrovaMap.HEIGHT;
        this.element("ellipse", { class: "radius", cx: x, cy: y, rx, ry });
      }
      this.element("circle", { class: "point", cx: x, cy: y, r: 6 });
    }
    // Every marker names its request when pointed at; the labels go where
    // they cover no other, right of the marker or else left of it.
    const spots = this.markers.map((marker) => ({ marker, ...this.toXY(marker.lat, marker.lon) }));
    for (const { marker, x, y } of spots) {
      const circle = this.element("circle", { class: marker.found ? "marker found" : "marker", cx: x, cy: y, r: 5 });
      const title = document.createElementNS(KestrovaMap.NS, "title");
      title.textContent = marker.title;
      circle.appendChild(title);
    }
    for (const { marker, x, y } of spots) {
      this.label(labels, "marker-label", marker.title, 11, [
        { x: x + 8, y: y + 4, anchor: "start" },
        { x: x - 8, y: y + 4, anchor: "end" },
      ]);
    }
    this.onMove?.(b);
  }

  // Draws text at the first of the places where it fits, if any.
  label(labels, className, text, size, places) {
    for (const place of places) {
      const box = labels.take(place, text.length * size * 0.6, size);
      if (box) {
        this.element("text", { class: className, x: place.x, y: place.y, "text-anchor": place.anchor }, text);
        return;
      }
    }
  }
}

// The boxes of the labels drawn so far, to keep new ones inside the map and
// off the others (text widths are estimated from the font size).
class LabelPlaces {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.boxes = [];
  }

  // The box of a label at place (its baseline at y) when it fits, taken.
  take(place, width, height) {
    const left = place.anchor === "end" ? place.x - width : place.x;
    const box = { left, right: left + width, top: place.y - height, bottom: place.y + 2 };
    const inside = box.left >= 0 && box.right <= this.width && box.top >= 0 && box.bottom <= this.height;
    const clear = this.boxes.every(
      (other) => box.right <= other.left || box.left >= other.right || box.bottom <= other.top || box.top >= other.bottom,
    );
    if (!inside || !clear) {
      return null;
    }
    this.boxes.push(box);
    return box;
  }
}

// A grid spacing of 1, 2 or 5 times a power of ten giving four to ten lines.
function gridStep(span) {
  const raw = span / 6;
  const power = 10 ** Math.floor(Math.log10(raw));
  for (const factor of [1, 2, 5, 10]) {
    if (raw <= factor * power) {
      return factor * power;
    }
  }
  return 10 * power;
}
