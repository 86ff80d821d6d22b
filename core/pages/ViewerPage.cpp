#include "core/pages/ViewerPage.h"

namespace vantorel::ViewerPage {
namespace {

constexpr std::string_view kHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta "
    "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";

constexpr std::string_view kStyles =
    "; }\n"
    "  body { display: flex; align-items: center; justify-content: center; }\n"
    "  #screen { width: 100vw; height: 100vh; object-fit: contain; display: block; }\n"
    "  #screen.down { visibility: hidden; }\n"
    "  #idle { position: fixed; inset: 0; display: flex; flex-direction: column; align-items: "
    "center; justify-content: center; gap: 28px; text-align: center; }\n"
    "  #idle[hidden] { display: none; }\n"
    "  #logo { width: min(240px, 30vw); height: auto; }\n"
    "  #name { font-size: 28px; font-weight: 600; letter-spacing: 0.04em; }\n"
    "  #hint { font-size: 20px; color: rgba(255, 255, 255, 0.7); padding: 0 24px; }\n"
    "</style>\n</head>\n<body>\n<noscript><img id=\"screen\" src=\"/stream\" "
    "alt=\"\"></noscript>\n<div "
    "id=\"idle\">\n  ";

// Shows the idle block until a picture is painted. When the picture's source breaks it hides the
// picture, shows the disconnected text and connects again two seconds later, for as long as the
// page is open. Only one retry is pending at any time.
//
// The picture is a canvas fed by "/updates": the messages are cut from the fetch body's stream
// reader, every rectangle is decoded with createImageBitmap as soon as its bytes are in, and the
// messages are drawn strictly in their order (a message waits for every decode before it). A key
// sets the canvas to the screen's full size; any other message must carry the next sequence
// number and the same size, else the page reconnects and starts again from a key. Where fetch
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

  function showPicture() {
    screen.classList.remove("down");
    idle.hidden = true;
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
  function updatesWatch(canvas, context) {
    screen = place(canvas);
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
      watch = streamWatch();
      watch.start();
    }
    function draw(message, images) {
      if (message.kind === 0 && (canvas.width !== message.width ||
                                 canvas.height !== message.height)) {
        canvas.width = message.width;
        canvas.height = message.height;
      }
      message.rects.forEach(function (rect, i) {
        context.drawImage(images[i], rect.x, rect.y, rect.width, rect.height);
        images[i].close();
      });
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
  watch = context ? updatesWatch(canvas, context) : streamWatch();
  setInterval(function () {
    if (retryPending || typeof fetch !== "function") return;
    fetch("/status", { cache: "no-store" }).catch(function () {
      if (!retryPending) broken();
    });
  }, 2000);
  watch.start();
})();
</script>)JS";

std::string orDefault(const std::optional<BrandConfig>& brand,
                      std::optional<std::string> BrandConfig::*field, std::string_view fallback) {
  if (brand && (*brand).*field) return escape(*((*brand).*field));
  return std::string(fallback);
}

std::string idleTop(const std::optional<BrandConfig>& brand) {
  if (!brand) return {};
  if (brand->image) return "<img id=\"logo\" src=\"/brand/image\" alt=\"\">";
  if (!brand->name) return {};
  // The colour goes in unescaped: only a value that passed the check is ever used.
  const std::string_view color = brand->color && BrandConfig::isValidColor(*brand->color)
                                     ? std::string_view(*brand->color)
                                     : std::string_view("#ccc");
  std::string top = "<div id=\"name\" style=\"color: ";
  top += color;
  top += "\">";
  top += escape(*brand->name);
  top += "</div>";
  return top;
}

}  // namespace

std::string escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string_view fontFaceRule(const std::optional<BrandConfig>& brand) {
  if (brand && brand->font) {
    return "@font-face { font-family: \"Brand\"; src: url(/brand/font); font-display: swap; }\n"
           "      ";
  }
  return {};
}

std::string_view fontStack(const std::optional<BrandConfig>& brand) {
  if (brand && brand->font) return "\"Brand\", -apple-system, system-ui, sans-serif";
  return "-apple-system, system-ui, sans-serif";
}

std::string html(const std::optional<BrandConfig>& brand) {
  const std::string title = orDefault(brand, &BrandConfig::name, "Vantorel");
  const std::string waiting = orDefault(brand, &BrandConfig::waiting, defaultWaiting);
  const std::string disconnected =
      orDefault(brand, &BrandConfig::disconnected, defaultDisconnected);

  std::string page;
  page.reserve(11264 + 2 * waiting.size() + disconnected.size() + title.size());
  page += kHead;
  page += title;
  page += "</title>\n<style>\n  ";
  page += fontFaceRule(brand);
  page += "html, body { margin: 0; height: 100%; background: #111; color: #ccc; font: 14px ";
  page += fontStack(brand);
  page += kStyles;
  page += idleTop(brand);
  page += "\n  <div id=\"hint\" data-waiting=\"";
  page += waiting;
  page += "\" data-disconnected=\"";
  page += disconnected;
  page += "\">";
  page += waiting;
  page += "</div>\n</div>\n";
  page += kScript;
  page += "\n</body>\n</html>";
  return page;
}

}  // namespace vantorel::ViewerPage
