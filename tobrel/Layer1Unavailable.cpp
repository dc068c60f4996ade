#include "FrameEncoder.h"

namespace tobrel {

// Built when the Layer I core is not in the tree: Layer I is then refused at
// open like any other combination the encoder cannot make.
std::unique_ptr<FrameEncoder> CreateLayer1Encoder(const StreamFormat&)
{
    return nullptr;
}

} // namespace tobrel
