/*
 * Decides whether an audio input may join the writer, and passes an attached input's buffers on to
 * the shared core. canAddInput and addInput both ask whyRefused, so they apply the same rules. An
 * input takes nothing until addInput has given it the core.
 */
#include "platform/caf/caf_asset_writer.h"

namespace tambrel::caf {

bool CafWriterInput::isReadyForMoreMediaData() const
{
    return core_ && core_->readyForMore();
}

bool CafWriterInput::appendSampleBuffer(const SampleBuffer& buffer)
{
    // True when taken; the cause of a refusal is the writer's error.
    return core_ && !core_->append(buffer, finished_.load());
}

std::optional<std::string> CafAssetWriter::whyRefused(const AssetWriterInput* input) const
{
    // A null input casts to null as well, so `input` is tested first to get a reason of its own.
    const auto* ours = dynamic_cast<const CafWriterInput*>(input);
    const std::string cannot = "the audio input cannot be added to the writer: ";
    if (input == nullptr) return cannot + "there is none";
    if (ours == nullptr) return cannot + "it was not made for a CAF file";
    if (ours->isAttached()) return cannot + "it belongs to a writer already";
    if (input_) return cannot + "the writer has an audio input already";
    if (!core_->acceptsFormat()) return cannot + "the writer has started";
    if (!isSupported(ours->settings()))
        return cannot + "its settings are not 16-bit little-endian interleaved linear PCM of 1 to " +
               std::to_string(maxChannels) + " channels at " + std::to_string(minSampleRate) + " to " +
               std::to_string(maxSampleRate) + " Hz";
    return std::nullopt;
}

bool CafAssetWriter::canAddInput(const AssetWriterInput& input) const
{
    return !whyRefused(&input);
}

void CafAssetWriter::addInput(std::shared_ptr<AssetWriterInput> input)
{
    if (auto why = whyRefused(input.get())) {
        core_->refuse(std::move(*why));
        return;
    }
    // whyRefused has already proved the type with dynamic_cast, so a static cast is enough.
    input_ = std::static_pointer_cast<CafWriterInput>(std::move(input));
    // The core knows the format before the input can pass it any buffer.
    core_->setFormat(PcmFormat::fromSettings(input_->settings()));
    input_->attach(core_);
}

} // namespace tambrel::caf
