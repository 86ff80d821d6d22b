// What the PipeWire test sources share: a "Video/Source" stream node on the daemon that
// PIPEWIRE_RUNTIME_DIR / XDG_RUNTIME_DIR name, which prints "node <id>" on standard output once
// the node exists, and the main loop that runs it. Each source program derives its own state
// from VideoSourceNode and adds its stream callbacks. Single-threaded: everything runs on the
// main loop.
#pragma once

#include <cstdint>
#include <cstdio>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#pragma GCC diagnostic pop

// The source programs that include this build SPA pods with its macros, which expand to
// statement expressions and compound literals that clang names at every use. Each program is one
// source file, so this holds for that file alone.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif

struct VideoSourceNode {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  bool announced = false;
};

inline void announceVideoSourceNode(void* data, pw_stream_state, pw_stream_state state,
                                    const char*) {
  auto* node = static_cast<VideoSourceNode*>(data);
  if (state == PW_STREAM_STATE_PAUSED && !node->announced) {
    node->announced = true;
    std::printf("node %u\n", pw_stream_get_node_id(node->stream));
    std::fflush(stdout);
  }
}

// Connects to the daemon and makes the stream `name` on `node.loop`, which the caller has made.
// `events` gets the announcing state callback; its other callbacks receive `&node`. Prints why
// and returns false when there is no daemon.
inline bool openVideoSourceNode(VideoSourceNode& node, const char* name, pw_stream_events& events) {
  pw_context* context = pw_context_new(pw_main_loop_get_loop(node.loop), nullptr, 0);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (!core) {
    std::fprintf(stderr, "no PipeWire daemon\n");
    return false;
  }
  node.stream = pw_stream_new(
      core, name,
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", nullptr));
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = announceVideoSourceNode;
  pw_stream_add_listener(node.stream, &node.listener, &events, &node);
  return true;
}

// Offers `format` as the driver of its graph and runs the main loop until it quits; the exit
// status for main.
inline int runVideoSourceNode(VideoSourceNode& node, const spa_pod* format,
                              std::uint32_t extraFlags = 0) {
  const spa_pod* params[1] = {format};
  if (pw_stream_connect(node.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | extraFlags), params,
                        1) < 0) {
    std::fprintf(stderr, "pw_stream_connect failed\n");
    return 1;
  }
  pw_main_loop_run(node.loop);
  return 0;
}
