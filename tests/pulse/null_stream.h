// A stream that does nothing: what a hand-off passes to its output where
// the test only looks at the buffers.
#pragma once

#include "platform/media_services.h"

namespace tambrel::testing {

class NullStream final : public Stream {
public:
    Status addStreamOutput(std::weak_ptr<StreamOutput>, StreamOutputType,
                           std::shared_ptr<SerialQueue>) override
    {
        return std::nullopt;
    }
    void startCapture(CaptureCompletion) override {}
    void stopCapture(CaptureCompletion) override {}
};

} // namespace tambrel::testing
