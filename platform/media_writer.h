// The media writer the session records into: a writer for one file and its
// audio input, made by a factory. Our CAF writer (platform/caf/) implements
// it; tests put scripted fakes behind it.
#pragma once

#include "platform/audio_format.h"
#include "platform/error.h"
#include "platform/media_time.h"
#include "platform/url.h"

#include <functional>
#include <memory>
#include <optional>

namespace tambrel {

enum class FileType { coreAudioFormat }; // CAF
enum class MediaType { audio };

// The writer's input. After the writer has started, it is called from one
// thread at a time (the session's audio queue), never concurrently.
class AssetWriterInput {
public:
    virtual ~AssetWriterInput() = default;
    virtual void setExpectsMediaDataInRealTime(bool realTime) = 0;
    // True: one buffer can be appended now without waiting.
    virtual bool isReadyForMoreMediaData() const = 0;
    // Copies the buffer's audio; false when refused (the cause is in the
    // writer's error()).
    virtual bool appendSampleBuffer(const SampleBuffer& buffer) = 0;
    // Nothing more will be appended.
    virtual void markAsFinished() = 0;
};

class AssetWriter {
public:
    virtual ~AssetWriter() = default;
    virtual bool canAddInput(const AssetWriterInput& input) const = 0;
    virtual void addInput(std::shared_ptr<AssetWriterInput> input) = 0;
    // Creates the file; false on failure, the cause in error().
    virtual bool startWriting() = 0;
    // startSessionAtSourceTime: — the file's first sample is at this time.
    virtual void startSessionAtSourceTime(CMTime startTime) = 0;
    // The writer's failure, if it has one.
    virtual std::optional<Error> error() const = 0;
    // finishWritingWithCompletionHandler: — the completion runs once per call,
    // on a writer thread, once the file is complete.
    virtual void finishWriting(std::function<void()> completion) = 0;
};

class MediaWriterFactory {
public:
    virtual ~MediaWriterFactory() = default;
    // initWithURL:fileType:error:
    virtual Result<std::shared_ptr<AssetWriter>> makeAssetWriter(const URL& outputURL, FileType fileType) = 0;
    // initWithMediaType:outputSettings:
    virtual std::shared_ptr<AssetWriterInput>
    makeAssetWriterInput(MediaType mediaType, const AudioOutputSettings& outputSettings) = 0;
};

} // namespace tambrel
