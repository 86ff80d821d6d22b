/*
 * Builds the viewer page: html() joins fixed text with the brand's values and returns the document
 * as one string. In the browser the script paints a canvas from a message stream, or uses an image
 * when that path is given up, and tells the look-back controls about it through one shared object,
 * `live`. A break goes through broken(), which stops the current watch and later starts it again.
 * The controls leave that connection alone and lay a still over the live picture. The pieces
 * complete each other's rules, elements and script scope, so their order in html() matters.
 */
#include "core/pages/ViewerPage.h"

#include "core/pages/PageParts.h"

namespace vantorel::ViewerPage {
namespace {

constexpr std::string_view kStyles =
    "; }\n"
    "  body { display: flex; align-items: center; justify-content: center; }\n"
    "  #screen { width: 100vw; height: 100vh; object-fit: contain; display: block; }\n"
    "  #screen.down { visibility: hidden; }\n"
    "  #motion { position: absolute; top: 0; left: 0; width: 100vw; height: 100vh; object-fit: "
    "contain; }\n"
    "  #motion[hidden], #screen.down + #motion { display: none; }\n"
    "  #idle { position: fixed; inset: 0; display: flex; flex-direction: column; align-items: "
    "center; justify-content: center; gap: 28px; text-align: center; }\n"
    "  #idle[hidden] { display: none; }\n"
    "  #logo { width: min(240px, 30vw); height: auto; }\n"
    "  #name { font-size: 28px; font-weight: 600; letter-spacing: 0.04em; }\n"
    "  #hint { font-size: 20px; color: rgba(255, 255, 255, 0.7); padding: 0 24px; }\n"
    "  body.looking { touch-action: none; user-select: none; -webkit-user-select: none; }\n"
    "  #held { position: fixed; inset: 0; overflow: hidden; background: #111; z-index: 1; }\n"
    "  #held[hidden], #look[hidden], #look [hidden] { display: none; }\n"
    "  #held canvas { position: absolute; left: 0; top: 0; transform-origin: 0 0; }\n"
    "  #look { position: fixed; left: 50%; bottom: 12px; transform: translateX(-50%); z-index: "
    "2; display: flex; flex-wrap: wrap; justify-content: center; align-items: center; gap: 6px; "
    "width: max-content; max-width: calc(100vw - 24px); box-sizing: border-box; padding: 8px; "
    "border-radius: 10px; background: rgba(0, 0, 0, 0.78); opacity: 0; pointer-events: none; "
    "transition: opacity 0.3s; }\n"
    "  #look.shown { opacity: 1; pointer-events: auto; }\n"
    "  #look button { font: inherit; font-size: 15px; color: #eee; background: #2b2b2b; border: "
    "1px solid #777; border-radius: 6px; padding: 8px 12px; min-width: 44px; min-height: 40px; "
    "cursor: pointer; }\n"
    "  #look button[aria-pressed=\"true\"] { color: #111; background: #eee; font-weight: 600; "
    "}\n"
    "  #look button[aria-pressed=\"true\"]::before { content: \"\\2713  \"; }\n"
    "  #look button:disabled { opacity: 0.45; cursor: default; }\n"
    "  #look button:focus-visible { outline: 3px solid #fff; outline-offset: 2px; }\n"
    "  #where { color: #ddd; padding: 0 6px; }\n"
    "</style>\n</head>\n<body>\n<noscript><img id=\"screen\" src=\"/stream\" "
    "alt=\"\"></noscript>\n<div "
    "id=\"idle\">\n  ";

// Shows the idle block until a picture is painted. When the picture's source breaks it hides the
// picture, shows the disconnected text and connects again two seconds later, for as long as the
// page is open. Only one retry is pending at any time.
//
// The picture is a canvas fed by "/updates": the messages are cut from the fetch body's stream
// reader, every rectangle is decoded with createImageBitmap as soon as its bytes are in, and the
// messages are drawn strictly in their order (a message waits for every decode before it); a
// motion frame of the whole screen shows in a layer over the canvas at its own size. A key sets
// the canvas to the screen's full size; any other message must carry the next sequence number
// and the same size, else the page reconnects and starts again from a key. Where fetch
// streaming, createImageBitmap or a 2D canvas is missing, where "/updates" answers 404, or where it
// fails twice in a row (another error status, another content type, a malformed message, an image
// that does not decode), the page shows "/stream" in an image instead, as media players do. A
// network error or an ended stream is a disconnection, not a failure: the server is away, and a
// server that is away says nothing about what it supports.
//
// A browser does not always report a break: chromium fires neither "error" nor "load" when a
// multipart image that has already shown a frame loses its connection, and a fetch body waits
// forever on a machine that went away without closing. So the page also asks for "/status" every
// two seconds; when that request fails at the network level, the picture is treated as broken.
//
// The image asks for "/stream?<milliseconds>", a new address each time: Firefox joins a second
// load of "/stream" within one profile (a reload, a second tab) to the earlier image request,
// which has already delivered its frames, so the page would stay idle on a still screen until the
// next frame. A fresh request gets the latest frame from the server at once.
//
// The reader stops reading while more than four messages wait to be drawn: a viewer that cannot
// keep up leaves the bytes with the server, which then sends it a key instead of the backlog.
constexpr std::string_view kScript = R"JS(<script>
(function () {
  var idle = document.getElementById("idle");
  var hint = document.getElementById("hint");
  var screen = null;
  var retryPending = false;
  var watch = null;
  // What the live picture is, for the controls that look back: the canvas or the image, whether
  // it shows a picture, whether everything on the canvas is at full resolution (no region left
  // at motion quality), and when the canvas last drew a change (a key shows the screen as it
  // is, a refine sharpens it: neither is a change).
  var live = { mode: null, canvas: null, painted: false, sharp: false, changedAt: -Infinity,
               changed: function () {} };

  function showPicture() {
    screen.classList.remove("down");
    idle.hidden = true;
    if (live.painted) return;
    live.painted = true;
    live.changed();
  }
  function place(element) {
    element.id = "screen";
    document.body.insertBefore(element, idle);
    return element;
  }
  function broken() {
    if (watch.stop) watch.stop();
    screen.classList.add("down");
    hint.textContent = hint.getAttribute("data-disconnected");
    idle.hidden = false;
    live.painted = false;
    live.changed();
    if (retryPending) return;
    retryPending = true;
    setTimeout(function () {
      retryPending = false;
      watch.start();
    }, 2000);
  }

  function streamWatch() {
    if (screen) screen.remove();
    screen = place(document.createElement("img"));
    screen.alt = "";
    screen.addEventListener("load", showPicture);
    screen.addEventListener("error", broken);
    live.mode = "image";
    live.canvas = null;
    live.changed();
    return { start: function () { screen.src = "/stream?" + Date.now(); } };
  }

  var codecTypes = ["image/jpeg", "image/png", "image/webp"];
  function ProtocolError(text) {
    this.name = "ProtocolError";
    this.message = text;
  }

  // The bytes received and not yet parsed, as a list of chunks.
  function ByteQueue() {
    this.chunks = [];
    this.length = 0;
  }
  ByteQueue.prototype.push = function (chunk) {
    this.chunks.push(chunk);
    this.length += chunk.length;
  };
  ByteQueue.prototype.take = function (count) {
    var first = this.chunks[0];
    var taken;
    if (first.length >= count) {
      taken = first.subarray(0, count);
      if (first.length === count) this.chunks.shift();
      else this.chunks[0] = first.subarray(count);
    } else {
      taken = new Uint8Array(count);
      for (var filled = 0; filled < count;) {
        var chunk = this.chunks[0];
        var part = Math.min(chunk.length, count - filled);
        taken.set(chunk.subarray(0, part), filled);
        filled += part;
        if (part === chunk.length) this.chunks.shift();
        else this.chunks[0] = chunk.subarray(part);
      }
    }
    this.length -= count;
    return taken;
  };

  // Cuts the byte stream into messages: { kind, sequence, width, height, rects: [{ x, y, width,
  // height, image }] }, where image is the promise of the decoded rectangle.
  function MessageReader(onMessage) {
    this.queue = new ByteQueue();
    this.onMessage = onMessage;
    this.message = null;
    this.rect = null;
  }
  MessageReader.prototype.push = function (chunk) {
    this.queue.push(chunk);
    while (this.step()) {}
  };
  MessageReader.prototype.step = function () {
    var queue = this.queue;
    var view;
    if (!this.message) {
      if (queue.length < 12) return false;
      var head = queue.take(12);
      view = new DataView(head.buffer, head.byteOffset, 12);
      if (view.getUint8(0) !== 1) throw new ProtocolError("version " + view.getUint8(0));
      if (view.getUint8(1) > 3) throw new ProtocolError("kind " + view.getUint8(1));
      this.message = { kind: view.getUint8(1), left: view.getUint16(2),
                       sequence: view.getUint32(4), width: view.getUint16(8),
                       height: view.getUint16(10), rects: [] };
    } else if (!this.rect) {
      if (this.message.left === 0) {
        var message = this.message;
        this.message = null;
        this.onMessage(message);
        return true;
      }
      if (queue.length < 16) return false;
      var fields = queue.take(16);
      view = new DataView(fields.buffer, fields.byteOffset, 16);
      var type = codecTypes[view.getUint8(8)];
      if (!type) throw new ProtocolError("codec " + view.getUint8(8));
      this.rect = { x: view.getUint16(0), y: view.getUint16(2), width: view.getUint16(4),
                    height: view.getUint16(6), type: type, length: view.getUint32(12) };
    } else {
      if (queue.length < this.rect.length) return false;
      var rect = this.rect;
      var bytes = queue.take(rect.length);
      rect.image = createImageBitmap(new Blob([bytes], { type: rect.type }));
      this.rect = null;
      this.message.rects.push(rect);
      this.message.left -= 1;
    }
    return true;
  };

  // The canvas: each message is decoded as soon as it arrives and drawn once every message before
  // it has been drawn. A key sets the canvas to the screen's size; every other message must
  // follow the one before it and keep the size, or the stream is read again from a new key.
  // A motion frame of the whole screen shows in a layer beside the canvas (#motion, a bitmap
  // renderer stacked over it), unscaled: a scaled draw of the whole screen into the canvas cost
  // Firefox 15 to 20 ms and chromium its next animation frame before the frame could show. Any
  // other message first draws the layer scaled into the canvas (a key covers the screen and needs
  // no such draw) and hides it, so a patch after motion lands on the motion frame and the canvas
  // alone holds the picture again.
  function updatesWatch(canvas, context) {
    screen = place(canvas);
    live.mode = "canvas";
    live.canvas = canvas;
    live.settle = settle;
    var layer = document.createElement("canvas");
    var layerContext = layer.getContext("bitmaprenderer");
    layer.id = "motion";
    layer.hidden = true;
    canvas.parentNode.insertBefore(layer, canvas.nextSibling);
    var failures = 0;
    var connection = null;
    var self = {};

    function fail() {
      failures += 1;
      if (failures >= 2) return fallBack();
      broken();
    }
    function fallBack() {
      self.stop();
      layer.remove();
      watch = streamWatch();
      watch.start();
    }
    function wholeMotion(message) {
      var rect = message.rects[0];
      return layerContext && message.kind === 2 && message.rects.length === 1 && rect.x === 0 &&
             rect.y === 0 && rect.width === canvas.width && rect.height === canvas.height;
    }
    // A motion frame of the whole screen becomes the layer's picture as it is (no copy, no draw);
    // CSS scales the layer as it does the canvas.
    function showMotion(bitmap) {
      if (layer.width !== bitmap.width || layer.height !== bitmap.height) {
        layer.width = bitmap.width;
        layer.height = bitmap.height;
      }
      layerContext.transferFromImageBitmap(bitmap);
      layer.hidden = false;
    }
    // Makes the canvas alone hold the picture: the motion frame on the layer drawn into it.
    function settle() {
      if (!layer.hidden) context.drawImage(layer, 0, 0, canvas.width, canvas.height);
      layer.hidden = true;
    }
    // Any other message: the canvas settled first (a key covers it all), then the rectangles.
    function drawRects(message, images) {
      if (message.kind === 0) layer.hidden = true;
      else settle();
      if (message.kind === 0 && (canvas.width !== message.width ||
                                 canvas.height !== message.height)) {
        canvas.width = message.width;
        canvas.height = message.height;
      }
      message.rects.forEach(function (rect, i) {
        context.drawImage(images[i], rect.x, rect.y, rect.width, rect.height);
        images[i].close();
      });
    }
    function draw(message, images) {
      if (wholeMotion(message)) showMotion(images[0]);
      else drawRects(message, images);
      // A motion frame leaves the whole screen at motion quality until a key or a refine.
      live.sharp = message.kind === 2 ? false : message.kind !== 1 || live.sharp;
      if (message.kind === 1 || message.kind === 2) live.changedAt = performance.now();
      failures = 0;
      showPicture();
    }
    function open() {
      var state = { abort: new AbortController(), drawn: Promise.resolve(), pending: 0,
                    last: null, width: 0, height: 0, stopped: false };
      connection = state;
      function accept(message) {
        var follows = state.last !== null && message.sequence === (state.last + 1) % 4294967296;
        if (message.kind !== 0 && (!follows || message.width !== state.width ||
                                   message.height !== state.height)) {
          throw new ProtocolError("message " + message.sequence + " out of order");
        }
        state.last = message.sequence;
        state.width = message.width;
        state.height = message.height;
        var images = Promise.all(message.rects.map(function (rect) { return rect.image; }));
        state.pending += 1;
        state.drawn = state.drawn.then(function () { return images; }).then(function (decoded) {
          state.pending -= 1;
          if (!state.stopped) draw(message, decoded);
          else decoded.forEach(function (image) { image.close(); });
        });
        state.drawn.catch(function (error) {
          images.then(function (decoded) { decoded.forEach(function (image) { image.close(); }); },
                      function () {});
          ended(error);
        });
      }
      var reader = new MessageReader(accept);
      function read(source) {
        return (state.pending > 4 ? state.drawn : Promise.resolve()).then(function () {
          return source.read();
        }).then(function (chunk) {
          if (chunk.done) return state.drawn.then(function () { throw new Error("ended"); });
          reader.push(chunk.value);
          return read(source);
        });
      }
      function ended(error) {
        if (state.stopped) return;
        if (error instanceof ProtocolError || error.name === "EncodingError" ||
            error.name === "InvalidStateError") {
          fail();
        } else {
          broken();
        }
      }
      fetch("/updates", { cache: "no-store", signal: state.abort.signal }).then(function (response) {
        if (state.stopped) return;
        if (response.status === 404) return fallBack();
        var type = (response.headers.get("Content-Type") || "").split(";")[0].trim();
        if (!response.ok || type !== "application/vnd.vantorel.updates" || !response.body) {
          response.body && response.body.cancel();
          throw new ProtocolError("answer " + response.status + " " + type);
        }
        return read(response.body.getReader());
      }).catch(ended);
    }
    self.start = open;
    self.stop = function () {
      if (!connection) return;
      connection.stopped = true;
      connection.abort.abort();
      connection = null;
    };
    return self;
  }

  function canWatchUpdates() {
    return typeof fetch === "function" && typeof AbortController === "function" &&
           typeof createImageBitmap === "function" && typeof Response === "function" &&
           "body" in Response.prototype && typeof ReadableStream === "function" &&
           typeof ReadableStream.prototype.getReader === "function";
  }

  var canvas = document.createElement("canvas");
  var context = canWatchUpdates() && canvas.getContext ? canvas.getContext("2d") : null;
  live.changed = lookBack(live).changed;
  watch = context ? updatesWatch(canvas, context) : streamWatch();
  setInterval(function () {
    if (retryPending || typeof fetch !== "function") return;
    fetch("/status", { cache: "no-store" }).catch(function () {
      if (!retryPending) broken();
    });
  }, 2000);
  watch.start();
)JS";

// The earlier screens: a layer for a held or earlier screen over the live picture, and the
// controls, which the script shows only while the server keeps screens.
constexpr std::string_view kLookBackMarkup =
    "<div id=\"held\" hidden><canvas role=\"img\" aria-label=\"Held screen\"></canvas></div>\n"
    "<div id=\"look\" role=\"toolbar\" aria-label=\"Look back\" hidden>\n"
    "  <button type=\"button\" data-do=\"earlier\" aria-label=\"Earlier\" title=\"Earlier screen "
    "(&larr;)\">&#9664; Earlier</button>\n"
    "  <button type=\"button\" data-do=\"later\" aria-label=\"Later\" title=\"Later screen "
    "(&rarr;)\">Later &#9654;</button>\n"
    "  <button type=\"button\" data-do=\"live\" title=\"Back to the live screen "
    "(L)\">Live</button>\n"
    "  <button type=\"button\" data-do=\"hold\" aria-pressed=\"false\" title=\"Hold this screen "
    "(H)\">Hold</button>\n"
    "  <button type=\"button\" data-do=\"zoomIn\" aria-label=\"Zoom in\" title=\"Zoom in "
    "(+)\">+</button>\n"
    "  <button type=\"button\" data-do=\"zoomOut\" aria-label=\"Zoom out\" title=\"Zoom out "
    "(&minus;)\">&minus;</button>\n"
    "  <button type=\"button\" data-do=\"fit\" title=\"Fit to the window (0)\">Fit</button>\n"
    "  <button type=\"button\" data-do=\"save\" title=\"Save this screen (S)\">Save</button>\n"
    "  <button type=\"button\" data-do=\"all\" title=\"Every screen as a PDF\">Download "
    "All</button>\n"
    "  <span id=\"where\"></span>\n"
    "</div>\n";

// Looking back. The server keeps every settled screen at full size ("/screens", 404 while
// looking back is off); the controls appear on a pointer movement, a tap or a key once the live
// picture shows, and fade 3 s after the last of them. Showing anything but the live picture
// means showing a full-size still on the layer over it: a kept screen (its exact JPEG), or a copy
// of the canvas taken when the viewer held a picture that no kept screen shows yet. The live
// picture stays connected underneath, so Live returns to it at once.
//
// What stands for the live picture: the newest kept screen once the canvas has been still for a
// second (the server keeps a screen half a second after the last change) or while part of the
// canvas is at motion quality; otherwise the canvas as drawn, which is already at full
// resolution. Zooming while live holds first. The screens are ordered by their ids (never reused,
// rising); a held copy of the canvas sorts just after the newest screen kept when it was made.
//
// The image fallback offers Save (the newest kept screen) and Download All only.
constexpr std::string_view kLookBackScript = R"JS(
  function lookBack(live) {
    var bar = document.getElementById("look");
    var held = document.getElementById("held");
    var still = held.firstElementChild;
    var where = document.getElementById("where");
    var buttons = {};
    Array.prototype.forEach.call(bar.querySelectorAll("button"), function (button) {
      buttons[button.getAttribute("data-do")] = button;
      button.addEventListener("click", function () { act(button.getAttribute("data-do")); });
    });
    var canvasOnly = ["earlier", "later", "live", "hold", "zoomIn", "zoomOut", "fit"];
    var listing = { enabled: false, screens: [], at: -Infinity, pending: null };
    var shown = null;  // null while live; else { id, time, blob (the JPEG, or null for a copy) }
    var view = { zoom: 1, x: 0, y: 0 };  // the zoom over "fit", and the still's offset in px
    var token = 0;  // the still being loaded; a newer request wins
    var chain = Promise.resolve();  // what changes the picture, one after another
    var hideTimer = null;
    var MAX_SCALE = 4;  // window pixels per screen pixel at the deepest zoom

    // ---- The list of kept screens.
    function refresh(maxAge) {
      if (listing.pending) return listing.pending;
      if (performance.now() - listing.at < maxAge) return Promise.resolve();
      listing.pending = fetch("/screens", { cache: "no-store" }).then(function (response) {
        if (response.status === 404) return { screens: null };
        if (!response.ok) throw new Error("screens " + response.status);
        return response.json();
      }).then(function (answer) {
        listing.enabled = Array.isArray(answer.screens);
        listing.screens = (answer.screens || []).map(function (screen) {
          return { id: Number(screen.id), time: new Date(screen.time) };
        });
        listing.at = performance.now();
        document.body.classList.toggle("looking", listing.enabled);
        // Off, or every screen forgotten (the presenter may have a reason): back to live.
        var forgotten = shown && shown.blob && listing.screens.length === 0;
        if (shown && (!listing.enabled || forgotten)) goLive();
      }, function () {}).then(function () {
        listing.pending = null;
        render();
      });
      return listing.pending;
    }
    function newest() {
      return listing.screens[listing.screens.length - 1] || null;
    }
    // Whether the live picture is the newest kept screen: the canvas has been still long enough.
    function liveIsKept() {
      return live.mode !== "canvas" || performance.now() - live.changedAt >= 1000;
    }
    function liveSource() {
      var last = newest();
      return last && (liveIsKept() || !live.sharp) ? last : "canvas";
    }
    function shownId() {
      if (shown) return shown.id;
      return newest() && liveIsKept() ? newest().id : Infinity;
    }
    // The kept screen just before (-1) or just after (+1) the one shown.
    function neighbour(direction) {
      var at = shownId();
      var found = null;
      listing.screens.forEach(function (screen) {
        if (direction < 0 ? screen.id < at : screen.id > at && !found) found = screen;
      });
      return found;
    }
    function behind() {
      var at = shownId();
      return listing.screens.filter(function (screen) { return screen.id > at; }).length;
    }

    // ---- The still on the layer over the live picture.
    function paint(source) {
      still.width = source.width;
      still.height = source.height;
      still.getContext("2d").drawImage(source, 0, 0);
      held.hidden = false;
      layout();
    }
    function screenBytes(screen) {
      return fetch("/screens/" + screen.id + ".jpg").then(function (response) {
        if (!response.ok) throw new Error("screen " + response.status);
        return response.blob();
      });
    }
    function showScreen(screen) {
      var mine = ++token;
      return screenBytes(screen).then(function (blob) {
        return createImageBitmap(blob).then(function (bitmap) {
          if (mine === token) {
            paint(bitmap);
            shown = { id: screen.id, time: screen.time, blob: blob };
          }
          bitmap.close();
        });
      }).catch(function () { return refresh(0); }).then(render);
    }
    function holdCanvas() {
      ++token;
      live.settle();
      paint(live.canvas);
      shown = { id: (newest() ? newest().id : 0) + 0.5, time: new Date(), blob: null };
      render();
    }
    // Runs `change` once every change asked for before it is done, so that two quick presses
    // of a key take two steps.
    function queued(change) {
      chain = chain.then(change).catch(function () {});
      return chain;
    }
    function hold() {
      return refresh(0).then(function () {
        if (shown || live.mode !== "canvas") return;
        var source = liveSource();
        if (source === "canvas") holdCanvas();
        else return showScreen(source);
      });
    }
    // Runs `action` once a still is shown, holding the live picture first if need be.
    function whenStill(action) {
      queued(function () {
        return shown ? null : hold();
      }).then(function () { if (shown) action(); });
    }
    function goLive() {
      ++token;
      shown = null;
      held.hidden = true;
      view.zoom = 1;
      render();
    }
    function step(direction) {
      queued(function () {
        return refresh(0).then(function () {
          var next = neighbour(direction);
          if (next) return showScreen(next);
          if (direction > 0 && shown) goLive();
        });
      });
    }

    // ---- Zoom and pan.
    function fitScale() {
      return Math.min(innerWidth / still.width, innerHeight / still.height);
    }
    function maxZoom() {
      return Math.max(2, MAX_SCALE / fitScale());
    }
    function centre(offset, size, room) {
      return size <= room ? (room - size) / 2 : Math.min(0, Math.max(room - size, offset));
    }
    function layout() {
      var scale = fitScale() * view.zoom;
      view.x = centre(view.x, still.width * scale, innerWidth);
      view.y = centre(view.y, still.height * scale, innerHeight);
      still.style.transform = "translate(" + Math.round(view.x) + "px, " + Math.round(view.y) +
                              "px) scale(" + scale + ")";
    }
    // Zooms to `zoom` times the fit, keeping the screen point under (x, y) where it is.
    function zoomTo(zoom, x, y) {
      var before = fitScale() * view.zoom;
      view.zoom = Math.round(Math.min(Math.max(zoom, 1), maxZoom()) * 1e6) / 1e6;
      var ratio = fitScale() * view.zoom / before;
      view.x = x - (x - view.x) * ratio;
      view.y = y - (y - view.y) * ratio;
      layout();
      render();
    }
    function zoomBy(factor, x, y) {
      whenStill(function () { zoomTo(view.zoom * factor, x, y); });
    }
    function panBy(dx, dy) {
      view.x += dx;
      view.y += dy;
      layout();
    }

    // ---- Saving.
    function fileName(time) {
      var brand = (document.title || "Vantorel").replace(/[\/\\:*?"<>|\u0000-\u001f\u007f]/g, "-");
      return brand + "-" + two(time.getHours()) + two(time.getMinutes()) +
             two(time.getSeconds()) + ".jpg";
    }
    function download(href, name) {
      var link = document.createElement("a");
      link.href = href;
      link.download = name;
      document.body.appendChild(link);
      link.click();
      link.remove();
    }
    function downloadBlob(blob, name) {
      if (!blob) return;
      var address = URL.createObjectURL(blob);
      download(address, name);
      setTimeout(function () { URL.revokeObjectURL(address); }, 60000);
    }
    function saveCanvas(canvas, time) {
      canvas.toBlob(function (blob) { downloadBlob(blob, fileName(time)); }, "image/jpeg", 0.92);
    }
    function save() {
      if (shown && shown.blob) return downloadBlob(shown.blob, fileName(shown.time));
      if (shown) return saveCanvas(still, shown.time);
      refresh(0).then(function () {
        var source = liveSource();
        if (source === "canvas" && live.canvas) {
          live.settle();
          return saveCanvas(live.canvas, new Date());
        }
        if (source !== "canvas") {
          screenBytes(source).then(function (blob) { downloadBlob(blob, fileName(source.time)); },
                                   function () {});
        }
      });
    }

    // ---- The controls.
    var actions = {
      earlier: function () { step(-1); },
      later: function () { step(1); },
      live: function () { queued(goLive); },
      hold: function () { queued(function () { return shown ? goLive() : hold(); }); },
      zoomIn: function () { zoomBy(Math.SQRT2, innerWidth / 2, innerHeight / 2); },
      zoomOut: function () { zoomTo(view.zoom / Math.SQRT2, innerWidth / 2, innerHeight / 2); },
      fit: function () { zoomTo(1, 0, 0); },
      save: save,
      all: function () { download("/screens.pdf", ""); },
    };
    function act(name) {
      var button = buttons[name];
      if (bar.hidden || button.hidden || button.disabled) return;
      actions[name]();
    }
    function plural(count, word) {
      return count + " " + word + (count === 1 ? "" : "s");
    }
    function two(number) {
      return (number < 10 ? "0" : "") + number;
    }
    function clock(time) {
      return two(time.getHours()) + ":" + two(time.getMinutes()) + ":" + two(time.getSeconds());
    }
    function render() {
      bar.hidden = !listing.enabled || !(shown || live.painted);
      if (bar.hidden) return bar.classList.remove("shown");
      var onCanvas = live.mode === "canvas";
      canvasOnly.forEach(function (name) { buttons[name].hidden = !onCanvas; });
      var later = behind();
      buttons.live.hidden = !shown;
      buttons.live.textContent = shown && later ? "Live \u00b7 " + plural(later, "screen") +
                                                  " behind" : "Live";
      buttons.earlier.disabled = !neighbour(-1);
      buttons.later.disabled = !shown;
      buttons.hold.setAttribute("aria-pressed", shown ? "true" : "false");
      buttons.zoomIn.disabled = !!shown && view.zoom >= maxZoom();
      buttons.zoomOut.disabled = buttons.fit.disabled = !shown || view.zoom <= 1;
      buttons.save.disabled = !shown && !newest() && !onCanvas;
      buttons.all.disabled = listing.screens.length === 0;
      var position = listing.screens.findIndex(function (s) { return shown && s.id === shown.id; });
      where.textContent = !shown ? "" : (position >= 0 ? "Screen " + (position + 1) + " of " +
                                         listing.screens.length : "Held") + ", " +
                                        clock(shown.time);
      still.setAttribute("aria-label", where.textContent || "Held screen");
    }
    function reveal() {
      refresh(2000);
      bar.classList.add("shown");
      clearTimeout(hideTimer);
      hideTimer = setTimeout(function hide() {
        if (bar.matches(":hover")) hideTimer = setTimeout(hide, 3000);
        else bar.classList.remove("shown");
      }, 3000);
    }

    // ---- Pointer, touch and wheel: zoom at the pointer, pan, pinch, double-tap, swipe.
    var pointers = {};
    var pinch = null;
    var lastTap = null;
    function zoomable() {
      return listing.enabled && live.mode === "canvas" && (shown || live.painted);
    }
    function spread() {
      var list = Object.keys(pointers).map(function (id) { return pointers[id]; });
      return { distance: Math.hypot(list[0].x - list[1].x, list[0].y - list[1].y),
               x: (list[0].x + list[1].x) / 2, y: (list[0].y + list[1].y) / 2 };
    }
    function startPinch() {
      Object.keys(pointers).forEach(function (id) { pointers[id].pinched = true; });
      whenStill(function () {
        if (Object.keys(pointers).length !== 2) return;
        var start = spread();
        pinch = { distance: start.distance, zoom: view.zoom, x: start.x, y: start.y };
      });
    }
    function pinchMoved() {
      var now = spread();
      if (!pinch || pinch.distance === 0) return;
      panBy(now.x - pinch.x, now.y - pinch.y);
      zoomTo(pinch.zoom * now.distance / pinch.distance, now.x, now.y);
      pinch.x = now.x;
      pinch.y = now.y;
    }
    function tapped(event) {
      var twice = lastTap && event.timeStamp - lastTap.at < 500 &&
                  Math.hypot(event.clientX - lastTap.x, event.clientY - lastTap.y) < 30;
      lastTap = twice ? null : { at: event.timeStamp, x: event.clientX, y: event.clientY };
      if (!twice || !zoomable()) return;
      if (shown && view.zoom > 1) zoomTo(1, event.clientX, event.clientY);
      else zoomBy(2 / view.zoom, event.clientX, event.clientY);
    }
    document.addEventListener("pointerdown", function (event) {
      reveal();
      if (bar.contains(event.target) || !zoomable()) return;
      pointers[event.pointerId] = { x: event.clientX, y: event.clientY, fromX: event.clientX,
                                    fromY: event.clientY, at: event.timeStamp,
                                    type: event.pointerType, pinched: false };
      if (Object.keys(pointers).length === 2) startPinch();
    });
    document.addEventListener("pointermove", function (event) {
      var pointer = pointers[event.pointerId];
      if (!pointer) {
        if (event.pointerType === "mouse") reveal();
        return;
      }
      var dx = event.clientX - pointer.x;
      var dy = event.clientY - pointer.y;
      pointer.x = event.clientX;
      pointer.y = event.clientY;
      if (Object.keys(pointers).length === 2) return pinchMoved();
      if (shown && view.zoom > 1 && !pointer.pinched) panBy(dx, dy);
    });
    function lifted(event) {
      var pointer = pointers[event.pointerId];
      if (!pointer) return;
      delete pointers[event.pointerId];
      pinch = null;
      if (event.type === "pointercancel" || pointer.pinched) return;
      var dx = event.clientX - pointer.fromX;
      var dy = event.clientY - pointer.fromY;
      if (Math.abs(dx) < 10 && Math.abs(dy) < 10 && event.timeStamp - pointer.at < 500) {
        return tapped(event);
      }
      var swiped = pointer.type !== "mouse" && Math.abs(dx) > 60 && Math.abs(dx) > 2 * Math.abs(dy);
      if (swiped && !(shown && view.zoom > 1)) step(dx > 0 ? -1 : 1);
    }
    document.addEventListener("pointerup", lifted);
    document.addEventListener("pointercancel", lifted);
    addEventListener("wheel", function (event) {
      reveal();
      if (!zoomable()) return;
      event.preventDefault();
      var lines = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? innerHeight : 1;
      zoomBy(Math.exp(-event.deltaY * lines / 300), event.clientX, event.clientY);
    }, { passive: false });

    // ---- Keyboard.
    var keys = { ArrowLeft: "earlier", ArrowRight: "later", l: "live", L: "live", h: "hold",
                 H: "hold", " ": "hold", "+": "zoomIn", "=": "zoomIn", "-": "zoomOut",
                 "_": "zoomOut", "0": "fit", s: "save", S: "save" };
    addEventListener("keydown", function (event) {
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      reveal();
      var name = keys[event.key];
      if (!name || (event.key === " " && event.target.tagName === "BUTTON")) return;
      event.preventDefault();
      act(name);
    });

    addEventListener("resize", function () { if (shown) layout(); });
    setInterval(function () { if (shown) refresh(1500); }, 2000);
    refresh(0);
    return { changed: function () {
      if (live.mode !== "canvas" && shown) goLive();
      render();
    } };
  }
})();
</script>)JS";

// Reads one optional text of the brand, chosen by a pointer to member, so that html() has a single
// rule for the title, the waiting text and the disconnected text. The value counts as missing when
// there is no brand block or when the field itself is unset. A field that is set but empty stays
// empty and does not bring back the fallback.
std::string orDefault(const std::optional<BrandConfig>& brand,
                      std::optional<std::string> BrandConfig::*field, std::string_view fallback) {
  // The test of brand comes first, because reading through an empty optional is undefined
  // behaviour. The result is escaped here, once, so html() can append it both as element text and
  // inside a double-quoted attribute. A second pass would show entities to the viewer: "Q&A"
  // becomes "Q&amp;A" here and would then become "Q&amp;amp;A".
  if (brand && (*brand).*field) return escape(*((*brand).*field));
  // The fallback skips escape(), so a literal passed here must already be valid both as HTML text
  // and between double quotes. A new default with an ampersand or a quote has to be written with
  // its entity.
  return std::string(fallback);
}

// Chooses what stands above the hint in the idle block: the logo if an image is set, else the name
// in its colour, else nothing, so that the hint stands alone. PageParts::headerTop() differs in
// the last case, where it falls back to "Vantorel". The ids logo and name are the ones kStyles
// sizes, so they have to stay in step with it.
std::string idleTop(const std::optional<BrandConfig>& brand) {
  // This has to precede the member accesses below, which read through the optional without a test
  // of their own.
  if (!brand) return {};
  // Only the presence of image matters here; the browser fetches the picture itself from
  // "/brand/image". The empty alt marks it as decoration, so a screen reader passes on to the
  // hint. With a logo set, the name is left out of the idle block but still becomes the title in
  // html().
  if (brand->image) return "<img id=\"logo\" src=\"/brand/image\" alt=\"\">";
  // Guards the use of *brand->name below. A brand that sets a colour but neither image nor name
  // ends here, and its colour has no effect on this page.
  if (!brand->name) return {};
  // The colour goes in unescaped: only a value that passed the check is ever used.
  const std::string_view color = brand->color && BrandConfig::isValidColor(*brand->color)
                                     ? std::string_view(*brand->color)
                                     : std::string_view("#ccc");
  // The fallback #ccc equals the text colour that html() gives the body, so a missing or refused
  // colour leaves the name looking like the text around it. The colour goes into a style attribute
  // because it varies by brand while kStyles is a constant. The name "A & B" without a colour
  // gives an element with the style "color: #ccc" and the text "A &amp; B".
  std::string top = "<div id=\"name\" style=\"color: ";
  // The view points into the caller's brand or into a literal. Both outlive this call, and the
  // append copies the characters.
  top += color;
  top += "\">";
  // The name is free text, so it is escaped where the colour was checked instead. It does not go
  // through orDefault(), since a missing name must leave the block empty and not show "Vantorel".
  top += escape(*brand->name);
  top += "</div>";
  return top;
}

}  // namespace

// Replaces the five characters that have a meaning in HTML text and quoted attributes, in one pass
// over the input. The output is not scanned again, so the ampersand of a new entity is left alone:
// "<&" becomes "&lt;&amp;". Chained replacements would have to treat the ampersand first to get
// the same. Running a value through twice changes it twice, so each value must be escaped exactly
// once. The result does not suit script, CSS or unquoted attributes, where other characters
// matter; idleTop() therefore puts its colour through a different check.
std::string escape(std::string_view text) {
  std::string escaped;
  // Each input byte yields at least one output byte, so this is the smallest size the result can
  // have, and the exact one when nothing is replaced. Entities may make the string grow beyond it.
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Entities already in the input get no special treatment: "&lt;" comes out as "&amp;lt;",
      // which the browser shows as the four characters that were given.
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      // Needed for the hint's data attributes in html(). They are delimited by double quotes, so a
      // quote inside the disconnected text would otherwise end the value early and the rest would
      // be read as further attributes.
      case '"':
        escaped += "&quot;";
        break;
      // The numeric form is used because the named entity for the apostrophe is not part of HTML
      // 4, while a character number is understood throughout HTML. This case matters for a value
      // placed between single quotes.
      case '\'':
        escaped += "&#39;";
        break;
      // Bytes above 127 arrive here too and are copied as they are. UTF-8 builds its characters
      // outside ASCII from such bytes alone, so none of the cases above can match in the middle of
      // one and multi-byte text stays whole.
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Gives the rule that ties the family name "Brand" to the file at "/brand/font", or an empty view
// without a brand font. It must be appended between rules, where both pages put it, because
// @font-face cannot stand inside the braces of an ordinary style rule. With font-display: swap the
// text shows in the next family until the font has loaded. The rule is a string literal, so the
// returned view stays valid whatever happens to the brand.
std::string_view fontFaceRule(const std::optional<BrandConfig>& brand) {
  if (brand && brand->font) {
    return "@font-face { font-family: \"Brand\"; src: url(/brand/font); font-display: swap; }\n"
           "      ";
  }
  // Appending an empty view adds nothing, so the callers need no test of their own.
  return {};
}

// Gives the family list for the font shorthand of both pages. It tests the same condition as
// fontFaceRule(), and the two must change together: "Brand" named here without the rule would not
// load the font, and the rule alone would go unused. The system families follow "Brand", so text
// still shows when the font cannot be loaded. The result has no semicolon, because the style
// constant appended after it begins with one.
std::string_view fontStack(const std::optional<BrandConfig>& brand) {
  if (brand && brand->font) return "\"Brand\", -apple-system, system-ui, sans-serif";
  return "-apple-system, system-ui, sans-serif";
}

// Prepares the three texts first, each in its final escaped form, then appends the pieces in
// document order. Several pieces stop halfway through a construct and the next one completes it,
// so none can be moved or dropped alone. The text depends on nothing but the brand; whether the
// server keeps screens, for example, is found out by the script in the browser.
std::string html(const std::optional<BrandConfig>& brand) {
  // The title also reaches saved files. In the look-back script fileName() reads document.title,
  // where entities are plain characters again, replaces characters such as the slash and the colon
  // by hyphens, and adds the time. Without a brand name, a screen from 09:05:07 is saved as
  // "Vantorel-090507.jpg".
  const std::string title = orDefault(brand, &BrandConfig::name, "Vantorel");
  const std::string waiting = orDefault(brand, &BrandConfig::waiting, defaultWaiting);
  const std::string disconnected =
      orDefault(brand, &BrandConfig::disconnected, defaultDisconnected);

  std::string page;
  // The waiting text counts twice because it is appended twice, as an attribute and as visible
  // text. With 30 bytes of waiting text, 40 of disconnected text and a title of 10, the request is
  // 11264 + 60 + 40 + 10 = 11374 bytes. This sets a capacity and no limit: the string grows if the
  // page is longer.
  page.reserve(11264 + 2 * waiting.size() + disconnected.size() + title.size());
  // PageParts::kNoScriptPolicy must not be added to this page: its default-src 'none' also covers
  // scripts and connections, so the inline script would not run. The charset element in this
  // constant has to precede the title, which may hold characters outside ASCII.
  page += PageParts::kDocumentHead;
  page += "<title>";
  // Browsers read character references inside a title but no tags, so the escaped name shows there
  // exactly as the brand gives it.
  page += title;
  page += "</title>\n<style>\n  ";
  // Has to come before the next rule opens its brace. The non-empty form brings its own line
  // break, so the following rule fits after it either way.
  page += fontFaceRule(brand);
  // The full height on html and body gives the flex centring in kStyles a box as tall as the
  // window. The background #111 is repeated for the held layer, which must be opaque: a still that
  // does not fill the window would otherwise let the live picture show around it.
  page += "html, body { margin: 0; height: 100%; background: #111; color: #ccc; font: 14px ";
  page += fontStack(brand);
  // Its leading "; }" ends the rule above; after the styles it closes the head, opens the body and
  // leaves the idle element open. The noscript image brings the picture to a browser without
  // scripting. With scripting on, its content is not turned into elements, so the id screen is
  // still free when the script inserts its own canvas or image before the idle element.
  page += kStyles;
  // The idle element is open at this point, so the logo or name becomes its first child and the
  // hint follows. The flex column in kStyles puts the gap between them, and an empty result leaves
  // no gap.
  page += idleTop(brand);
  page += "\n  <div id=\"hint\" data-waiting=\"";
  page += waiting;
  // The script keeps no text of its own for a lost connection: broken() reads this attribute, so
  // its name and the id hint must match kScript. getAttribute() returns the decoded text and
  // textContent stores it as text, so the entities do not show and nothing in it is parsed as
  // markup.
  page += "\" data-disconnected=\"";
  page += disconnected;
  page += "\">";
  // Written as plain element content, so the page already says something before the script has run
  // or a picture has arrived. The first call of showPicture() hides it together with the whole
  // idle block.
  page += waiting;
  // Closes the hint and then the idle element opened at the end of kStyles. The held layer and the
  // controls that follow must be siblings of the idle element: inside it they would vanish with it
  // as soon as a picture shows.
  page += "</div>\n</div>\n";
  // Comes before the scripts because lookBack() looks up these elements when it starts. Each
  // data-do value is the key to an entry in `buttons` and `actions`, so a new button needs an
  // action of the same name, and one that needs the canvas also belongs in canvasOnly. Shortcuts
  // and clicks both go through act(), which ignores hidden and disabled buttons, so render() sets
  // the limits for both. The toolbar starts hidden and appears only after refresh() has found that
  // the server keeps screens.
  page += kLookBackMarkup;
  // Opens the script element and a function scope that the next piece closes. A streamed message
  // is a 12-byte header, then for each rectangle 16 bytes of fields and its image data, with
  // big-endian numbers: images of 1000 and 500 bytes make 12 + 16 + 1000 + 16 + 500 = 1544 bytes.
  // step() returns false until the part it needs is complete, so chunks may be cut anywhere.
  // Sequence numbers wrap, and 4294967295 is followed by 0. Kinds 1 and 2 update `changedAt`;
  // kinds 0 and 3 mark the canvas sharp.
  page += kScript;
  // Declares lookBack(), which kScript calls further up. That works because a function declaration
  // is available throughout its scope, so both pieces must stay in one script element. Earlier,
  // Later and Hold run through queued(), one after another, while `token` makes a still that loads
  // too late be dropped. A copy of the canvas held when the newest screen is 7 gets the id 7.5, so
  // Earlier leads to 7 and Later to 8 once that exists. Live without a matching kept screen counts
  // as Infinity, so Earlier gives the newest one.
  page += kLookBackScript;
  // The script element is already closed, so only the body and the document remain. The script has
  // to stand inside the body, as it runs at once and place() inserts the picture into
  // document.body, which does not exist while the head is still being read.
  page += "\n</body>\n</html>";
  return page;
}

}  // namespace vantorel::ViewerPage
