// Preloaded into a recorder by bench/compare: replaces the fragment size that
// pa_stream_connect_record asks for with TAMBREL_BENCH_FRAGMENT_MS, so that
// the cost of the fragment size can be measured on the unchanged binary.
#include <dlfcn.h>
#include <pulse/stream.h>

#include <cstdint>
#include <cstdlib>

extern "C" int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                                        pa_stream_flags_t flags)
{
    using ConnectRecord = int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t);
    auto real = reinterpret_cast<ConnectRecord>(dlsym(RTLD_NEXT, "pa_stream_connect_record"));
    if (!real) return -1;
    const char* ms = std::getenv("TAMBREL_BENCH_FRAGMENT_MS");
    if (!ms || !attr) return real(s, dev, attr, flags);
    pa_buffer_attr changed = *attr;
    changed.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(std::atol(ms)) * 1000, pa_stream_get_sample_spec(s)));
    return real(s, dev, &changed, flags);
}
