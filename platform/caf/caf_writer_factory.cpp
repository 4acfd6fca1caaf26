/*
 * Hands out CAF writers and their inputs from one stored set of options. A writer is made only
 * once its output location passes the check, and it gets a WriterCore of its own; an input
 * receives just its output settings.
 */
#include "platform/caf/caf_writer_factory.h"

#include "platform/caf/caf_asset_writer.h"
#include "platform/caf/caf_writer_options.h"
#include "platform/caf/output_location.h"

namespace tambrel {

namespace {

class CafWriterFactory final : public MediaWriterFactory {
public:
    explicit CafWriterFactory(CafWriterOptions options) : options_(std::move(options)) {}

    Result<std::shared_ptr<AssetWriter>> makeAssetWriter(const URL& outputURL, FileType) override
    {
        // CAF is the only file type there is; nothing on disk changes here.
        if (Status unusable = caf::checkOutputLocation(outputURL)) return *unusable;
        // The core gets a copy of options_, so writers share only what the copies point to: a
        // clock given in the options must outlive them all.
        auto core = std::make_shared<caf::WriterCore>(outputURL.pathString(), options_);
        return std::shared_ptr<AssetWriter>(std::make_shared<caf::CafAssetWriter>(std::move(core)));
    }

    std::shared_ptr<AssetWriterInput> makeAssetWriterInput(MediaType,
                                                           const AudioOutputSettings& outputSettings) override
    {
        return std::make_shared<caf::CafWriterInput>(outputSettings);
    }

private:
    const CafWriterOptions options_;
};

} // namespace

std::shared_ptr<MediaWriterFactory> makeCafWriterFactory(CafWriterOptions options)
{
    return std::make_shared<CafWriterFactory>(std::move(options));
}

std::shared_ptr<MediaWriterFactory> makeCafWriterFactory()
{
    return makeCafWriterFactory(CafWriterOptions{});
}

} // namespace tambrel
