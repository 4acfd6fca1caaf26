#include "platform/caf/caf_asset_writer.h"

namespace tambrel::caf {

bool CafWriterInput::isReadyForMoreMediaData() const
{
    return core_ && core_->readyForMore();
}

bool CafWriterInput::appendSampleBuffer(const SampleBuffer& buffer)
{
    return core_ && core_->append(buffer, finished_.load());
}

bool CafAssetWriter::canAddInput(const AssetWriterInput& input) const
{
    const auto* ours = dynamic_cast<const CafWriterInput*>(&input);
    return ours && !ours->isAttached() && !input_ && core_->acceptsFormat() && isSupported(ours->settings());
}

void CafAssetWriter::addInput(std::shared_ptr<AssetWriterInput> input)
{
    if (!input || !canAddInput(*input)) {
        core_->refuse("the audio input cannot be added to this writer");
        return;
    }
    input_ = std::static_pointer_cast<CafWriterInput>(std::move(input));
    core_->setFormat(PcmFormat::fromSettings(input_->settings()));
    input_->attach(core_);
}

} // namespace tambrel::caf
