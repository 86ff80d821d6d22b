// A PipeWire video source that offers its picture only as GPU buffers (BGRx with a DMA-BUF
// modifier in every format it offers), as a compositor without a memory path would. It prints "node
// <id>" once the node exists and runs until killed. For the fake portal's DMA-BUF-only case. Usage:
// dmabuf_screen_source (PIPEWIRE_RUNTIME_DIR / XDG_RUNTIME_DIR name the daemon)
#include <cstdint>
#include <cstdio>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#pragma GCC diagnostic pop

namespace {

struct Source {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  bool announced = false;
};

void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* source = static_cast<Source*>(data);
  if (state == PW_STREAM_STATE_PAUSED && !source->announced) {
    source->announced = true;
    std::printf("node %u\n", pw_stream_get_node_id(source->stream));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  pw_init(&argc, &argv);
  Source source;
  source.loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(source.loop), nullptr, 0);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (!core) {
    std::fprintf(stderr, "no PipeWire daemon\n");
    return 1;
  }
  source.stream = pw_stream_new(
      core, "dmabuf-screen",
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", nullptr));
  static pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onState;
  pw_stream_add_listener(source.stream, &source.listener, &events, &source);

  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_pod_frame frame;
  spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), 0);
  spa_rectangle size{640, 480};
  spa_fraction rate{0, 1};
  spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
  spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, 0);
  spa_pod_builder_long(&b, 0);  // DRM_FORMAT_MOD_LINEAR
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame))};
  if (pw_stream_connect(source.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER), params, 1) < 0) {
    std::fprintf(stderr, "pw_stream_connect failed\n");
    return 1;
  }
  pw_main_loop_run(source.loop);
  return 0;
}
