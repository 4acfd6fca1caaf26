// Preloaded into a recorder by bench/compare, so that the cost of a fragment
// size can be measured on the unchanged binary:
// - TAMBREL_BENCH_FRAGMENT_MS replaces the fragment size that
//   pa_stream_connect_record asks for;
// - TAMBREL_BENCH_RECORDING_FRAGMENT_MS replaces every fragment size larger
//   than 20 ms that pa_stream_set_buffer_attr asks for (tambrel's fragment
//   while recording; the start's and the stop's 20 ms stay).
// Both take milliseconds with a fraction ("42.667": 2048 frames at 48 kHz).
#include <dlfcn.h>
#include <pulse/stream.h>

#include <cstdint>
#include <cstdlib>

namespace {

std::uint32_t fragmentBytes(const char* ms, pa_stream* s)
{
    const auto microseconds = static_cast<pa_usec_t>(std::strtod(ms, nullptr) * 1000.0 + 0.5);
    return static_cast<std::uint32_t>(pa_usec_to_bytes(microseconds, pa_stream_get_sample_spec(s)));
}

} // namespace

extern "C" int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                                        pa_stream_flags_t flags)
{
    using ConnectRecord = int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t);
    auto real = reinterpret_cast<ConnectRecord>(dlsym(RTLD_NEXT, "pa_stream_connect_record"));
    if (!real) return -1;
    const char* ms = std::getenv("TAMBREL_BENCH_FRAGMENT_MS");
    if (!ms || !attr) return real(s, dev, attr, flags);
    pa_buffer_attr changed = *attr;
    changed.fragsize = fragmentBytes(ms, s);
    return real(s, dev, &changed, flags);
}

extern "C" pa_operation* pa_stream_set_buffer_attr(pa_stream* s, const pa_buffer_attr* attr,
                                                   pa_stream_success_cb_t cb, void* userdata)
{
    using SetBufferAttr = pa_operation* (*)(pa_stream*, const pa_buffer_attr*, pa_stream_success_cb_t, void*);
    auto real = reinterpret_cast<SetBufferAttr>(dlsym(RTLD_NEXT, "pa_stream_set_buffer_attr"));
    if (!real) return nullptr;
    const char* ms = std::getenv("TAMBREL_BENCH_RECORDING_FRAGMENT_MS");
    if (!ms || !attr || attr->fragsize <= pa_usec_to_bytes(20'000, pa_stream_get_sample_spec(s)))
        return real(s, attr, cb, userdata);
    pa_buffer_attr changed = *attr;
    changed.fragsize = fragmentBytes(ms, s);
    return real(s, &changed, cb, userdata);
}
