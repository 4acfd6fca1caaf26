// The media services the capture session records through: the capture
// service (system audio from the sound server) and the media writer (the CAF
// file, platform/media_writer.h), plus the file-manager operations of the
// start sequence.
//
// The session reaches them only through these interfaces. The Linux services
// live in platform/ (pulse_*, caf_*); tests put scripted fakes behind them.
#pragma once

#include "platform/audio_format.h"
#include "platform/error.h"
#include "platform/media_time.h"
#include "platform/media_writer.h"
#include "platform/serial_queue.h"
#include "platform/url.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tambrel {

// ---------------------------------------------------------------------------
// Output types

// The output type: 1 audio, 0 screen frames. A value outside these is not an
// error: whoever receives it ignores it, like any type but audio.
enum class StreamOutputType : std::int32_t { screen = 0, audio = 1 };

// ---------------------------------------------------------------------------
// Capture service

// An output device of the sound server; "a display" in the session's terms.
struct Display {
    std::string identifier;    // the sink's name on the server
    std::string description;   // for people
    std::string monitorSource; // the source that records what the sink plays
    bool isDefault = false;    // the server's default output when listed
    // The dummy output a server stands in while it has none ("auto_null"):
    // recording it is recording nothing.
    bool placeholder = false;
};

// Stands for a window to exclude; the session never excludes any.
struct Window {};

struct ShareableContent {
    std::vector<Display> displays; // the default output first; may be empty
};

struct ContentFilter {
    // initWithDisplay:excludingWindows:
    static ContentFilter initWithDisplay(Display display, std::vector<Window> excludingWindows)
    {
        return ContentFilter{std::move(display), std::move(excludingWindows)};
    }
    Display display;
    std::vector<Window> excludedWindows;
};

struct StreamConfiguration {
    void setWidth(std::int32_t v) { width = v; }
    void setHeight(std::int32_t v) { height = v; }
    void setMinimumFrameInterval(CMTime v) { minimumFrameInterval = v; }
    void setCapturesAudio(bool v) { capturesAudio = v; }
    void setSampleRate(std::int32_t v) { sampleRate = v; }
    void setChannelCount(std::int32_t v) { channelCount = v; }
    void setExcludesCurrentProcessAudio(bool v) { excludesCurrentProcessAudio = v; }

    // Defaults until the session sets them; the sound server reads only the
    // rate and the channel count.
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    CMTime minimumFrameInterval = makeTime(1, 60);
    bool capturesAudio = false;
    std::int32_t sampleRate = 48000;
    std::int32_t channelCount = 2;
    bool excludesCurrentProcessAudio = false;
};

class Stream;

// The role that receives buffers. Called on the queue
// registered for the buffer's type, one buffer at a time, in order.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    // stream:didOutputSampleBuffer:ofType:
    virtual void streamDidOutputSampleBuffer(Stream& stream, const SampleBuffer& buffer,
                                             StreamOutputType type) = 0;
};

// The role that hears of a stream that stopped by itself.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    // stream:didStopWithError: — on a thread of the service, at most once, and
    // never after a stopCapture completion; no buffer follows it.
    virtual void streamDidStopWithError(Stream& stream, const Error& error) = 0;
};

using CaptureCompletion = std::function<void(Status)>;

// One capture of one display. Outputs and delegate are held weakly: the
// session owns the stream, not the other way round.
class Stream {
public:
    virtual ~Stream() = default;

    // addStreamOutput:type:sampleHandlerQueue:error: — each type once. Buffers
    // of that type reach output on queue once the capture runs.
    virtual Status addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                   std::shared_ptr<SerialQueue> sampleHandlerQueue) = 0;
    // startCaptureWithCompletionHandler: — completes once, on a service thread,
    // when the capture runs (no error) or with the reason it could not start.
    virtual void startCapture(CaptureCompletion completion) = 0;
    // stopCaptureWithCompletionHandler: — completes once, on a service thread,
    // after every buffer played up to the request has been handed to its
    // output queue; also (at once) when the stream had stopped by itself. No
    // buffer is handed to a queue after the completion.
    virtual void stopCapture(CaptureCompletion completion) = 0;
};

class CaptureService {
public:
    virtual ~CaptureService() = default;
    using ShareableContentCompletion = std::function<void(std::optional<ShareableContent>, Status)>;

    // getShareableContentWithCompletionHandler: — completes once, on a service
    // thread, with the content or with an error.
    virtual void getShareableContent(ShareableContentCompletion completion) = 0;
    // initWithFilter:configuration:delegate: — always yields a stream.
    virtual std::shared_ptr<Stream> makeStream(const ContentFilter& filter,
                                               const StreamConfiguration& configuration,
                                               std::weak_ptr<StreamDelegate> delegate) = 0;
};

// ---------------------------------------------------------------------------
// File manager

class FileManager {
public:
    virtual ~FileManager() = default;
    // createDirectoryAtURL:withIntermediateDirectories:attributes:error: —
    // success when the folder exists afterwards, whether made now or not.
    virtual Status createDirectory(const URL& url, bool withIntermediateDirectories) = 0;
    // fileExistsAtPath: — true when anything, a dangling link too, is there.
    virtual bool fileExistsAtPath(const std::string& path) const = 0;
    // removeItemAtURL:error: — removes a file or a link (never what a link
    // points to); a folder is refused, never deleted.
    virtual Status removeItem(const URL& url) = 0;
    // Whether what stands at the location may be replaced by a new file:
    // success for nothing, a file, a link or a folder (which removeItem
    // refuses); an error that names it for a named pipe, a device or a
    // socket, which belong to someone else (a reader of the pipe, the system).
    virtual Status checkReplaceable(const URL& url) const = 0;
};

// ---------------------------------------------------------------------------

// Everything the session records through.
struct MediaServices {
    std::shared_ptr<CaptureService> captureService;
    std::shared_ptr<MediaWriterFactory> mediaWriter;
    std::shared_ptr<FileManager> fileManager;
};

// The Linux services: the sound server through libpulse, our CAF writer and
// the POSIX file system.
MediaServices linuxMediaServices();

} // namespace tambrel
