#include "platform/linux/portal/PipeWireCapture.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#pragma GCC diagnostic pop

#include "core/capture/TileChanges.h"
#include "core/capture/UpdatePlanner.h"
#include "core/support/Logger.h"

// PipeWire's and SPA's macros expand to statement expressions and compound literals, which clang
// names at every use; the rest of this file is spared that (popped at its end, for unity builds).
#pragma GCC diagnostic push
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif

namespace vantorel {

const char* const PipeWireCapture::kDmaBufOnlyText =
    "The desktop offers the screen only as GPU buffers (DMA-BUF); Vantorel needs memory buffers.";
const char* const PipeWireCapture::kNoReadableFormatText =
    "The desktop offers the screen in no form Vantorel can read (it needs BGRx, BGRA, RGBx or "
    "RGBA in memory buffers, not DMA-BUF).";

namespace {

constexpr std::size_t kMaxDamageRects = 64;
constexpr int kProducerReserve = 2;  // buffers always left with the producer
// The share of a frame whose change is certainly a large one: past it both the stream (whose
// line is 0.5 %) and the updates stream send whole motion frames, so the compare may stop there.
// Below it every changed rectangle is found, for the updates stream's patches.
constexpr double kEnoughChange = UpdatePlanner::kPatchAreaFraction;

double area(const std::vector<Rect>& rects) {
  double sum = 0;
  for (const Rect& r : rects) sum += r.width * r.height;
  return sum;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

bool isBGR(std::uint32_t format) {
  return format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA;
}
bool isRGB(std::uint32_t format) {
  return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

// What the stream accepts: BGRx, BGRA, RGBx or RGBA at any size, a variable frame rate of at most
// `fps`.
const spa_pod* formatParam(spa_pod_builder* b, int fps) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
  spa_rectangle defaultSize{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
  spa_fraction rate{static_cast<std::uint32_t>(fps), 1}, variable{0, 1}, oneFPS{1, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &variable, &rate),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &oneFPS, &rate)));
#pragma GCC diagnostic pop
}

// Holds the thread loop's lock for its scope, so no return can leave the loop locked.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* const loop_;
};

}  // namespace

// One of the stream's buffers, with our own mapping of its memory.
struct PipeWireCapture::Slot {
  pw_buffer* buffer = nullptr;  // null once the stream removed it
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  void* mapping = nullptr;  // ours (MemFd), unmapped when the last user lets go
  std::size_t mappingSize = 0;
  bool zeroCopy = false;  // a MemFd buffer we mapped ourselves
  ~Slot() {
    if (mapping) munmap(mapping, mappingSize);
  }
};

struct PipeWireCapture::Private {
  const Logger logger{"capture"};
  Settings settings;
  Handlers handlers;
  std::weak_ptr<PipeWireCapture> self;

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook streamListener{};
  spa_source* timer = nullptr;

  // Below: only under the thread loop's lock.
  bool closed = false;
  bool ended = false;
  bool streaming = false;
  bool formatAgreed = false;
  std::uint32_t format = 0;
  int width = 0;
  int height = 0;
  int slots = 0;
  int leases = 0;
  pw_buffer* held = nullptr;              // the newest frame, waiting for its turn
  std::shared_ptr<PixelBuffer> previous;  // the last frame handed on, to compare with
  bool wholeDirty = false;
  std::vector<Rect> damage;  // since the last delivered frame
  bool damageSent = false;   // some frame since the last delivered one carried damage
  int askedFPS = 0;          // the highest frame rate asked of the producer
  int unchangedInARow = 0;   // frames with damage that showed nothing new, since the last change
  double lastDelivery = -1e9;

  void end(const std::string& reason) {
    if (ended || closed) return;
    ended = true;
    logger.error("PipeWire stream ended: %{public}s", reason);
    if (handlers.onEnded) handlers.onEnded(reason);
  }

  void addDamage(spa_buffer* buffer) {
    const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
    std::vector<Region> regions;
    if (meta) {
      const spa_meta_region* region;
      spa_meta_for_each(region, meta) {
        if (!spa_meta_region_is_valid(region)) break;
        regions.push_back(Region{region->region.position.x, region->region.position.y,
                                 region->region.size.width, region->region.size.height});
      }
    }
    if (regions.empty()) {
      wholeDirty = true;
      return;
    }
    damageSent = true;
    for (const Rect& rect : damageRects(regions.data(), regions.size(), width, height)) {
      damage.push_back(rect);
    }
    if (damage.size() > kMaxDamageRects) wholeDirty = true;
  }

  void requeue(pw_buffer* buffer) { pw_stream_queue_buffer(stream, buffer); }

  void onProcess() {
    if (closed || ended) return;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
      spa_buffer* sb = buffer->buffer;
      const spa_data& d = sb->datas[0];
      if (d.type == SPA_DATA_DmaBuf) {
        requeue(buffer);
        end(kDmaBufOnlyText);
        return;
      }
      const auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)));
      auto* slot = buffer->user_data ? static_cast<std::shared_ptr<Slot>*>(buffer->user_data)->get()
                                     : nullptr;
      if (!slot || !slot->data || !d.chunk || d.chunk->size == 0 ||
          (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))) {
        requeue(buffer);  // no picture in this one
        continue;
      }
      addDamage(sb);
      if (held) requeue(held);
      held = buffer;
    }
    if (!held) return;
    const double due = lastDelivery + settings.minimumFrameInterval;
    const double t = now();
    if (t >= due) {
      deliverHeld(t);
    } else {
      const double wait = due - t;
      timespec value{static_cast<time_t>(wait), static_cast<long>(std::fmod(wait, 1.0) * 1e9)};
      pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, nullptr, false);
    }
  }

  void onTimer() {
    if (closed || ended || !held) return;
    deliverHeld(now());
  }

  // Hands the held frame on: cropped to its VideoCrop, as a PixelBuffer over the producer's
  // buffer or a copy of it, with the changed tiles (within its damage) as dirty rectangles. A
  // frame that shows nothing new goes back unseen.
  void deliverHeld(double t) {
    pw_buffer* buffer = held;
    held = nullptr;
    spa_buffer* sb = buffer->buffer;
    const spa_data& d = sb->datas[0];
    std::shared_ptr<Slot> slot = *static_cast<std::shared_ptr<Slot>*>(buffer->user_data);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    const std::size_t stride =
        d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : rowBytes;
    const std::size_t offset = d.chunk->offset % (slot->size ? slot->size : 1);
    if (width <= 0 || height <= 0 || stride < rowBytes ||
        offset + stride * static_cast<std::size_t>(height - 1) + rowBytes > slot->size) {
      requeue(buffer);
      return;
    }
    const Rect view = cropOf(sb);
    const int viewX = static_cast<int>(view.x), viewY = static_cast<int>(view.y);
    const int viewWidth = static_cast<int>(view.width), viewHeight = static_cast<int>(view.height);
    std::uint8_t* base = slot->data + offset + static_cast<std::size_t>(viewY) * stride +
                         static_cast<std::size_t>(viewX) * 4;

    std::shared_ptr<PixelBuffer> pixels;
    const bool lend = slot->zeroCopy && isBGR(format) && leases < slots - kProducerReserve;
    if (lend) {
      ++leases;
      // Gives the buffer back when the last PixelBuffer over it goes.
      struct Lease {
        Lease(std::shared_ptr<PipeWireCapture> owner, std::shared_ptr<Slot> slot)
            : owner(std::move(owner)), slot(std::move(slot)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { owner->giveBack(slot); }
        const std::shared_ptr<PipeWireCapture> owner;
        const std::shared_ptr<Slot> slot;
      };
      pixels = PixelBuffer::wrap(base, viewWidth, viewHeight, stride, PixelBuffer::kFormatBGRA,
                                 std::make_shared<Lease>(self.lock(), slot));
    } else {
      pixels = PixelBuffer::allocate(viewWidth, viewHeight);
      if (pixels) {
        const int to = static_cast<int>(pixels->bytesPerRow());
        if (isRGB(format)) {
          libyuv::ABGRToARGB(base, static_cast<int>(stride), pixels->baseAddress(), to, viewWidth,
                             viewHeight);
        } else {
          libyuv::ARGBCopy(base, static_cast<int>(stride), pixels->baseAddress(), to, viewWidth,
                           viewHeight);
        }
      }
      requeue(buffer);
    }
    if (!pixels) return;

    // Where to look for changes, in the view's pixels: the damage, or all of it.
    const Rect whole{0, 0, view.width, view.height};
    std::vector<Rect> regions;
    if (!wholeDirty) {
      for (const Rect& r : damage) {
        const Rect inView = Rect{r.x - view.x, r.y - view.y, r.width, r.height}.intersection(whole);
        if (!inView.isEmpty()) regions.push_back(inView);
      }
    } else {
      regions.push_back(whole);
    }
    damage.clear();
    wholeDirty = false;
    const bool claimedChange = std::exchange(damageSent, false);
    std::vector<Rect> dirty = regions;
    if (previous && previous->width() == viewWidth && previous->height() == viewHeight) {
      // Past kEnoughChange every change is full motion: stop reading there.
      dirty = TileChanges::changed({pixels->baseAddress(), pixels->bytesPerRow()},
                                   {previous->baseAddress(), previous->bytesPerRow()}, viewWidth,
                                   viewHeight, regions, kEnoughChange * view.area());
      if (dirty.empty()) {  // the same picture again
        if (claimedChange) noteRepeat();
        return;
      }
      // A compare that stopped early has not listed every change: the frame is changed all
      // over, or the rest of the change would never be sent as a patch.
      if (area(dirty) >= kEnoughChange * view.area()) dirty = {whole};
    } else {
      dirty = {whole};
    }
    lastDelivery = t;
    previous = pixels;
    unchangedInARow = 0;

    CaptureSample sample;
    CaptureFrameInfo info;
    info.status = CaptureFrameStatus::complete;
    info.scaleFactor = 1.0;
    info.dirtyRects = std::move(dirty);
    sample.info = std::move(info);
    sample.time = t;
    sample.buffer = std::move(pixels);
    if (handlers.onFrame) handlers.onFrame(std::move(sample));
  }

  // Counts a frame that repeated the last picture although its damage said otherwise, and asks
  // the producer for the rate at which it stops repeating when that is due (a renegotiation of
  // the format: new buffers, the same size).
  void noteRepeat() {
    ++unchangedInARow;
    const int fps = frameRateToAsk(settings.maximumFPS, unchangedInARow);
    if (fps <= askedFPS) return;
    logger.notice("the desktop repeats unchanged frames at %d fps; asking for up to %d", askedFPS,
                  fps);
    askedFPS = fps;
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[1] = {formatParam(&b, askedFPS)};
    pw_stream_update_params(stream, params, 1);
  }

  // The buffer's VideoCrop within the frame, or the whole frame.
  Rect cropOf(spa_buffer* sb) const {
    const Rect frame{0, 0, static_cast<double>(width), static_cast<double>(height)};
    const auto* crop = static_cast<spa_meta_region*>(
        spa_buffer_find_meta_data(sb, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (!crop || !spa_meta_region_is_valid(crop)) return frame;
    const Rect inside = Rect{static_cast<double>(crop->region.position.x),
                             static_cast<double>(crop->region.position.y),
                             static_cast<double>(crop->region.size.width),
                             static_cast<double>(crop->region.size.height)}
                            .intersection(frame);
    return inside.isEmpty() ? frame : inside;
  }

  void onParamChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param || closed) return;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
      return;
    }
    spa_video_info_raw raw{};
    if (spa_format_video_raw_parse(param, &raw) < 0) return;
    if (raw.flags & SPA_VIDEO_FLAG_MODIFIER) {
      end(kDmaBufOnlyText);
      return;
    }
    if (!isBGR(raw.format) && !isRGB(raw.format)) {
      end(kNoReadableFormatText);
      return;
    }
    formatAgreed = true;
    format = raw.format;
    width = static_cast<int>(raw.size.width);
    height = static_cast<int>(raw.size.height);
    logger.notice("PipeWire stream: %{public}s %dx%d",
                  isBGR(format) ? (format == SPA_VIDEO_FORMAT_BGRx ? "BGRx" : "BGRA")
                                : (format == SPA_VIDEO_FORMAT_RGBx ? "RGBx" : "RGBA"),
                  width, height);

    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const int stride = width * 4;
    const spa_pod* params[4];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 3, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * height), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region) * 1,
                                 sizeof(spa_meta_region) * 16)));
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
#pragma GCC diagnostic pop
    pw_stream_update_params(stream, params, 4);
  }

  void onAddBuffer(pw_buffer* buffer) {
    auto slot = std::make_shared<Slot>();
    slot->buffer = buffer;
    spa_data& d = buffer->buffer->datas[0];
    if (d.type == SPA_DATA_MemFd && d.fd >= 0 && d.maxsize > 0) {
      slot->mappingSize = static_cast<std::size_t>(d.mapoffset) + d.maxsize;
      void* mapped =
          mmap(nullptr, slot->mappingSize, PROT_READ, MAP_SHARED, static_cast<int>(d.fd), 0);
      if (mapped != MAP_FAILED) {
        slot->mapping = mapped;
        slot->data = static_cast<std::uint8_t*>(mapped) + d.mapoffset;
        slot->size = d.maxsize;
        slot->zeroCopy = true;
      }
    } else if (d.type == SPA_DATA_MemPtr && d.data) {
      slot->data = static_cast<std::uint8_t*>(d.data);
      slot->size = d.maxsize;
    }
    buffer->user_data = new std::shared_ptr<Slot>(std::move(slot));
    ++slots;
  }

  void onRemoveBuffer(pw_buffer* buffer) {
    if (buffer == held) held = nullptr;
    auto* slot = static_cast<std::shared_ptr<Slot>*>(buffer->user_data);
    if (!slot) return;
    (*slot)->buffer = nullptr;  // a frame still lent keeps our mapping, never the buffer
    delete slot;
    buffer->user_data = nullptr;
    --slots;
  }

  void onStateChanged(pw_stream_state old, pw_stream_state state, const char* error) {
    logger.debug("PipeWire stream %{public}s -> %{public}s", pw_stream_state_as_string(old),
                 pw_stream_state_as_string(state));
    if (closed) return;
    if (state == PW_STREAM_STATE_STREAMING && !streaming) {
      streaming = true;
      if (handlers.onStreaming) handlers.onStreaming();
    } else if (state == PW_STREAM_STATE_ERROR) {
      if (!streaming) {
        end(formatAgreed ? kDmaBufOnlyText : kNoReadableFormatText);
      } else {
        end(error ? error : "PipeWire stream error");
      }
    } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
      // Before streaming, the link fell apart in the negotiation.
      if (!streaming) {
        end(formatAgreed ? kDmaBufOnlyText : kNoReadableFormatText);
      } else {
        end("the screen-cast node went away");
      }
    }
  }

  // Makes the timer and the stream on `core` and links the stream to `node`; returns
  // pw_stream_connect's result. Under the thread loop's lock.
  int connectStream(std::uint32_t node);
};

std::vector<Rect> PipeWireCapture::damageRects(const Region* regions, std::size_t count, int width,
                                               int height) {
  std::vector<Rect> rects;
  for (std::size_t i = 0; i < count; ++i) {
    const Region& r = regions[i];
    if (r.width == 0 || r.height == 0) continue;
    rects.push_back(Rect{static_cast<double>(r.x), static_cast<double>(r.y),
                         static_cast<double>(r.width), static_cast<double>(r.height)});
  }
  if (rects.empty()) {
    rects.push_back(Rect{0, 0, static_cast<double>(width), static_cast<double>(height)});
  }
  return rects;
}

int PipeWireCapture::frameRateToAsk(int fps, int unchangedInARow) {
  fps = std::max(fps, 1);
  return unchangedInARow >= kRepeatsBeforeRaise ? std::max(fps, kRepeatFreeFPS) : fps;
}

int PipeWireCapture::Private::connectStream(std::uint32_t node) {
  timer = pw_loop_add_timer(
      pw_thread_loop_get_loop(loop),
      [](void* data, std::uint64_t) { static_cast<Private*>(data)->onTimer(); }, this);
  stream = pw_stream_new(core, "Vantorel",
                         pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                           "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state old, pw_stream_state state,
                         const char* error) {
      static_cast<Private*>(data)->onStateChanged(old, state, error);
    };
    e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
      static_cast<Private*>(data)->onParamChanged(id, param);
    };
    e.add_buffer = [](void* data, pw_buffer* buffer) {
      static_cast<Private*>(data)->onAddBuffer(buffer);
    };
    e.remove_buffer = [](void* data, pw_buffer* buffer) {
      static_cast<Private*>(data)->onRemoveBuffer(buffer);
    };
    e.process = [](void* data) { static_cast<Private*>(data)->onProcess(); };
    return e;
  }();
  pw_stream_add_listener(stream, &streamListener, &events, this);

  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  askedFPS = frameRateToAsk(settings.maximumFPS, 0);
  const spa_pod* params[1] = {formatParam(&b, askedFPS)};
  return pw_stream_connect(
      stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DONT_RECONNECT),
      params, 1);
}

PipeWireCapture::PipeWireCapture() : p_(std::make_unique<Private>()) {}

Result<std::shared_ptr<PipeWireCapture>, std::string> PipeWireCapture::make(int fd,
                                                                            std::uint32_t node,
                                                                            Settings settings,
                                                                            Handlers handlers) {
  initPipeWire();
  std::shared_ptr<PipeWireCapture> capture(new PipeWireCapture());
  Private& p = *capture->p_;
  p.settings = settings;
  p.handlers = std::move(handlers);
  p.self = capture;
  p.loop = pw_thread_loop_new("vantorel-pipewire", nullptr);
  if (!p.loop) {
    ::close(fd);
    return failure(std::string("PipeWire thread loop could not be made"));
  }
  p.context = pw_context_new(pw_thread_loop_get_loop(p.loop), nullptr, 0);
  if (!p.context || pw_thread_loop_start(p.loop) < 0) {
    ::close(fd);
    return failure(std::string("PipeWire context could not be made"));
  }
  int connected = 0;
  {
    LoopLock lock(p.loop);
    p.core = pw_context_connect_fd(p.context, fd, nullptr, 0);
    if (!p.core) return failure(std::string("can't connect to the portal's PipeWire remote"));
    connected = p.connectStream(node);
  }
  if (connected < 0) {
    return failure(std::string("can't link to the screen-cast stream: ") + spa_strerror(connected));
  }
  return capture;
}

void PipeWireCapture::close() {
  if (!p_->loop) return;
  LoopLock lock(p_->loop);
  p_->closed = true;
  p_->previous.reset();  // it holds us through its buffer's lease
  if (p_->held && p_->stream) {
    pw_stream_queue_buffer(p_->stream, p_->held);
    p_->held = nullptr;
  }
  if (p_->stream) pw_stream_set_active(p_->stream, false);
}

void PipeWireCapture::giveBack(const std::shared_ptr<Slot>& slot) {
  LoopLock lock(p_->loop);
  --p_->leases;
  if (slot->buffer && p_->stream) pw_stream_queue_buffer(p_->stream, slot->buffer);
}

PipeWireCapture::~PipeWireCapture() {
  // The PipeWire thread cannot stop itself.
  const bool onLoopThread = p_->loop && pw_thread_loop_in_thread(p_->loop);
  auto teardown = [p = std::shared_ptr<Private>(std::move(p_))] {
    if (!p->loop) return;
    {
      LoopLock lock(p->loop);
      if (p->stream) pw_stream_destroy(p->stream);  // removes (and so forgets) every buffer
      p->stream = nullptr;
      if (p->timer) pw_loop_destroy_source(pw_thread_loop_get_loop(p->loop), p->timer);
      if (p->core) pw_core_disconnect(p->core);
    }
    pw_thread_loop_stop(p->loop);
    if (p->context) pw_context_destroy(p->context);
    pw_thread_loop_destroy(p->loop);
  };
  if (onLoopThread) {
    std::thread(std::move(teardown)).detach();
  } else {
    teardown();
  }
}

}  // namespace vantorel

#pragma GCC diagnostic pop
