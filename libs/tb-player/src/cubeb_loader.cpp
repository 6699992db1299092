// cubeb is opened the first time an output is asked for, not linked: it brings the sound server's client
// libraries and some thirty shared objects that a start which plays nothing would load for nothing. Each
// function below keeps cubeb's own signature (the compiler holds it to the header) and calls the
// library's, looked up once. When the library cannot be opened, cubeb_init fails as it does without a
// sound server, and the device reports that no output is available.
#include <cubeb/cubeb.h>

#include <string>

#include "tb/base/dynlib.hpp"

namespace {

constexpr std::string_view kLogTarget = "tb_player::output";
constexpr const char* kSoname = "libcubeb.so.0";

#define TB_CUBEB_FUNCTIONS(X)        \
  X(cubeb_init)                      \
  X(cubeb_destroy)                   \
  X(cubeb_get_max_channel_count)     \
  X(cubeb_get_min_latency)           \
  X(cubeb_get_preferred_sample_rate) \
  X(cubeb_stream_init)               \
  X(cubeb_stream_destroy)            \
  X(cubeb_stream_start)              \
  X(cubeb_stream_stop)               \
  X(cubeb_stream_get_position)

struct Api : tb::dynlib::Loaded {
#define TB_CUBEB_FIELD(fn) decltype(&::fn) fn = nullptr;
  TB_CUBEB_FUNCTIONS(TB_CUBEB_FIELD)
#undef TB_CUBEB_FIELD
};

const Api& api_state() {
  static const Api api =
      tb::dynlib::load<Api>(kSoname, kLogTarget, "cannot load the sound library", [](Api& a, void* handle) {
#define TB_CUBEB_LOOKUP(fn) a.find(handle, kSoname, #fn, a.fn);
        TB_CUBEB_FUNCTIONS(TB_CUBEB_LOOKUP)
#undef TB_CUBEB_LOOKUP
      });
  return api;
}

// Every function but cubeb_init takes a context or stream that only a loaded library made.
const Api& api() {
  const Api& a = api_state();
  a.require("cubeb");
  return a;
}

}  // namespace

extern "C" {

int cubeb_init(cubeb** context, char const* context_name, char const* backend_name) {
  const Api& a = api_state();
  if (!a.ok()) return CUBEB_ERROR;
  return a.cubeb_init(context, context_name, backend_name);
}
void cubeb_destroy(cubeb* context) {
  api().cubeb_destroy(context);
}
int cubeb_get_max_channel_count(cubeb* context, uint32_t* max_channels) {
  return api().cubeb_get_max_channel_count(context, max_channels);
}
int cubeb_get_min_latency(cubeb* context, cubeb_stream_params* params, uint32_t* latency_frames) {
  return api().cubeb_get_min_latency(context, params, latency_frames);
}
int cubeb_get_preferred_sample_rate(cubeb* context, uint32_t* rate) {
  return api().cubeb_get_preferred_sample_rate(context, rate);
}
int cubeb_stream_init(cubeb* context, cubeb_stream** stream, char const* stream_name,
                      cubeb_devid input_device, cubeb_stream_params* input_stream_params,
                      cubeb_devid output_device, cubeb_stream_params* output_stream_params,
                      uint32_t latency_frames, cubeb_data_callback data_callback,
                      cubeb_state_callback state_callback, void* user_ptr) {
  return api().cubeb_stream_init(context, stream, stream_name, input_device, input_stream_params,
                                 output_device, output_stream_params, latency_frames, data_callback,
                                 state_callback, user_ptr);
}
void cubeb_stream_destroy(cubeb_stream* stream) {
  api().cubeb_stream_destroy(stream);
}
int cubeb_stream_start(cubeb_stream* stream) {
  return api().cubeb_stream_start(stream);
}
int cubeb_stream_stop(cubeb_stream* stream) {
  return api().cubeb_stream_stop(stream);
}
int cubeb_stream_get_position(cubeb_stream* stream, uint64_t* position) {
  return api().cubeb_stream_get_position(stream, position);
}

}  // extern "C"
