// A PipeWire video source that offers its picture only as GPU buffers (BGRx with a DMA-BUF
// modifier in every format it offers), as a compositor without a memory path would. It prints "node
// <id>" once the node exists and runs until killed. For the fake portal's DMA-BUF-only case. Usage:
// dmabuf_screen_source (PIPEWIRE_RUNTIME_DIR / XDG_RUNTIME_DIR name the daemon)
#include <cstdint>

#include "tests/tools/video_source_node.h"

int main(int argc, char** argv) {
  pw_init(&argc, &argv);
  VideoSourceNode source;
  source.loop = pw_main_loop_new(nullptr);
  static pw_stream_events events{};
  if (!openVideoSourceNode(source, "dmabuf-screen", events)) return 1;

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
  return runVideoSourceNode(source, static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame)));
}
