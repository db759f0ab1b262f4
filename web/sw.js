// Offline cache: network first, the cached copy only when the network fails.
const CACHE = 'vormel-v3-netfirst';
// Every file the page loads: a page reloaded while the host is down comes
// up from these and reconnects by itself once the host is back.
const PRECACHE = ['/', '/index.html', '/style.css', '/app.js', '/decoder.js', '/input.js', '/viewport.js', '/cursor.js',
  '/sodium.js', '/crypto.js', '/transfer.js', '/rtc.js', '/connection.js', '/audio.js',
  '/audio-worklet.js', '/manifest.json'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll(PRECACHE)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET' || req.url.includes('/ws')) return;
  const key = req.url.split('?')[0];
  event.respondWith(
    fetch(req)
      .then((res) => {
        if (res && res.ok) {
          const copy = res.clone();
          caches.open(CACHE).then((c) => c.put(key, copy)).catch(() => {});
        }
        return res;
      })
      .catch(() => caches.match(key).then((hit) => hit || Response.error())));
});
