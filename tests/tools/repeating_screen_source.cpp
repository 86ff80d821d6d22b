// A PipeWire video source that behaves as xdg-desktop-portal-wlr 0.7 does with a fullscreen window
// on sway: BGRx 320x240 in memory buffers, every frame marked fully damaged, and while the
// negotiated max_framerate is below 25 it repeats its unchanged picture at that rate; at 25 or more
// it sends a frame only when the picture changes. It prints "node <id>" once the node exists and
// "maxFramerate <n>" at every format, and reads colours ("RRGGBB" lines) from standard input, each
// one the new picture. Runs until killed. For the fake portal's stream case. Usage:
// repeating_screen_source (PIPEWIRE_RUNTIME_DIR / XDG_RUNTIME_DIR name the daemon)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/tools/video_source_node.h"

namespace {

constexpr int kWidth = 320, kHeight = 240, kRepeatBelow = 25;

struct Source : VideoSourceNode {
  spa_source* timer = nullptr;
  int maxFramerate = 0;
  std::uint32_t colour = 0xff202020;  // BGRx in memory, read as a little-endian word
  bool changed = true;
  std::string input;
};

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* source = static_cast<Source*>(static_cast<VideoSourceNode*>(data));
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw raw{};
  if (spa_format_video_raw_parse(param, &raw) < 0) return;
  source->maxFramerate = raw.max_framerate.denom
                             ? static_cast<int>(raw.max_framerate.num / raw.max_framerate.denom)
                             : 0;
  source->changed = true;  // the first frame of new buffers
  std::printf("maxFramerate %d\n", source->maxFramerate);
  std::fflush(stdout);
  const double interval = 1.0 / (source->maxFramerate > 0 ? source->maxFramerate : 30);
  timespec value{0, static_cast<long>(interval * 1e9)};
  pw_loop_update_timer(pw_main_loop_get_loop(source->loop), source->timer, &value, &value, false);

  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[3];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(kWidth * 4 * kHeight), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(kWidth * 4), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 4, sizeof(spa_meta_region) * 1,
                               sizeof(spa_meta_region) * 4)));
  pw_stream_update_params(source->stream, params, 3);
}

// One frame of the picture, the whole of it damaged.
void onProcess(void* data) {
  auto* source = static_cast<Source*>(static_cast<VideoSourceNode*>(data));
  pw_buffer* buffer = pw_stream_dequeue_buffer(source->stream);
  if (!buffer) return;
  spa_buffer* sb = buffer->buffer;
  auto* pixels = static_cast<std::uint32_t*>(sb->datas[0].data);
  if (pixels) {
    for (int i = 0; i < kWidth * kHeight; ++i) pixels[i] = source->colour;
    sb->datas[0].chunk->offset = 0;
    sb->datas[0].chunk->stride = kWidth * 4;
    sb->datas[0].chunk->size = kWidth * 4 * kHeight;
  }
  if (spa_meta* meta = spa_buffer_find_meta(sb, SPA_META_VideoDamage)) {
    auto* regions = static_cast<spa_meta_region*>(meta->data);
    const std::size_t count = meta->size / sizeof(spa_meta_region);
    for (std::size_t i = 0; i < count; ++i) regions[i] = spa_meta_region{};
    if (count > 0) regions[0].region = SPA_REGION(0, 0, kWidth, kHeight);
  }
  pw_stream_queue_buffer(source->stream, buffer);
}

void onTimer(void* data, std::uint64_t) {
  auto* source = static_cast<Source*>(data);
  if (source->maxFramerate < kRepeatBelow || source->changed) {
    source->changed = false;
    pw_stream_trigger_process(source->stream);
  }
}

void onInput(void* data, int fd, std::uint32_t) {
  auto* source = static_cast<Source*>(data);
  char chunk[256];
  const ssize_t got = read(fd, chunk, sizeof chunk);
  if (got <= 0) {
    pw_main_loop_quit(source->loop);
    return;
  }
  source->input.append(chunk, static_cast<std::size_t>(got));
  for (std::size_t end; (end = source->input.find('\n')) != std::string::npos;) {
    const unsigned long rgb = std::strtoul(source->input.substr(0, end).c_str(), nullptr, 16);
    source->input.erase(0, end + 1);
    source->colour = 0xff000000u | static_cast<std::uint32_t>(rgb & 0xffffff);  // B, G, R, x
    source->changed = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  pw_init(&argc, &argv);
  Source source;
  source.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(source.loop);
  source.timer = pw_loop_add_timer(loop, onTimer, &source);
  pw_loop_add_io(loop, STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false, onInput, &source);
  static pw_stream_events events{};
  events.param_changed = onParamChanged;
  events.process = onProcess;
  if (!openVideoSourceNode(source, "repeating-screen", events)) return 1;

  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_rectangle size{kWidth, kHeight};
  spa_fraction variable{0, 1}, most{60, 1}, least{1, 1};
  const auto* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most)));
  return runVideoSourceNode(source, format, PW_STREAM_FLAG_MAP_BUFFERS);
}
