// The CAF writer and its audio input as the session sees them.
#pragma once

#include "platform/caf/caf_writer_core.h"
#include "platform/media_writer.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace tambrel::caf {

class CafWriterInput final : public AssetWriterInput {
public:
    explicit CafWriterInput(const AudioOutputSettings& settings) : settings_(settings) {}

    const AudioOutputSettings& settings() const { return settings_; }
    bool isAttached() const { return core_ != nullptr; }
    void attach(std::shared_ptr<WriterCore> core) { core_ = std::move(core); }

    // Real time or not, appends never wait; the flag is kept for its caller.
    void setExpectsMediaDataInRealTime(bool realTime) override { expectsRealTime_ = realTime; }
    bool isReadyForMoreMediaData() const override;
    bool appendSampleBuffer(const SampleBuffer& buffer) override;
    void markAsFinished() override { finished_.store(true); }

private:
    const AudioOutputSettings settings_;
    std::shared_ptr<WriterCore> core_;  // set once by addInput, before writing starts
    bool expectsRealTime_ = false;      // set-up thread only
    std::atomic<bool> finished_{false}; // markAsFinished may come from another thread
};

class CafAssetWriter final : public AssetWriter {
public:
    explicit CafAssetWriter(std::shared_ptr<WriterCore> core) : core_(std::move(core)) {}
    ~CafAssetWriter() override { core_->shutdown(); }
    CafAssetWriter(const CafAssetWriter&) = delete;
    CafAssetWriter& operator=(const CafAssetWriter&) = delete;

    bool canAddInput(const AssetWriterInput& input) const override;
    void addInput(std::shared_ptr<AssetWriterInput> input) override;
    // True once writing has begun; the cause of a false is in error().
    bool startWriting() override { return !core_->startWriting(); }
    void startSessionAtSourceTime(CMTime startTime) override { core_->startSession(startTime); }
    std::optional<Error> error() const override { return core_->error(); }
    void finishWriting(std::function<void()> completion) override
    {
        core_->finishWriting(std::move(completion));
    }

private:
    // Why the input cannot be added, or nothing when it can.
    std::optional<std::string> whyRefused(const AssetWriterInput* input) const;

    const std::shared_ptr<WriterCore> core_;
    std::shared_ptr<CafWriterInput> input_; // set-up thread only
};

} // namespace tambrel::caf
